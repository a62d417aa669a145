/*
 * Turns a configured or built-in address into a checked https root, pairs it with an HTTP client
 * and sends single requests under that root. account_service_root runs check_service_root first,
 * so a bad address fails before a client is built. send_account_request then derives each URL from
 * the stored root, and a transfer without a reply comes back as one of two fixed sentences.
 */
#include "account/account_client.h"

#include "base/util/utf8.h"

namespace quillmoth::account {

net::ClientOptions account_client_options() {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(15);
  o.max_body = 1u << 20;
  return o;
}

Result<url::Url> check_service_root(const std::optional<std::string>& configured, std::string_view built_in) {
  std::string candidate(built_in);
  if (configured && utf8::is_valid(*configured)) {
    std::string_view trimmed = utf8::trim_white_space(*configured);
    if (!trimmed.empty()) candidate = std::string(trimmed);
  }
  auto parsed = url::parse(candidate);
  if (!parsed) return fail(std::string(kRootInvalid));
  const url::Url& u = *parsed;
  if (!u.host || u.host->empty() || !u.username.empty() || !u.password.empty() || u.query || u.fragment ||
      u.path != "/") {
    return fail(std::string(kRootNotRoot));
  }
  if (u.scheme != "https") return fail(std::string(kRootNotHttps));
  return *parsed;
}

Result<AccountClient> account_service_root(const std::optional<std::string>& configured,
                                           const net::ClientOptions& options, std::string_view built_in) {
  auto root = check_service_root(configured, built_in);
  if (!root) return fail(root.error());
  auto http = net::HttpClient::create(options);
  if (!http) return fail(std::string(kClientInitFailed));
  return AccountClient{std::move(*root), std::move(*http)};
}

std::string account_endpoint_url(const url::Url& root, std::string_view path) {
  // Works on a copy, so the root shared by all calls keeps its path "/".
  url::Url u = root;
  url::set_path(u, path);
  u.query.reset();
  u.fragment.reset();
  return url::serialize(u);
}

std::string transport_failure_text(const net::Failure& failure) {
  return std::string(failure.kind == net::FailureKind::timeout ? kTimedOut : kCannotConnect);
}

Result<net::Response> send_account_request(const AccountClient& client, const AccountRequest& request,
                                           std::stop_token stop) {
  net::Request r;
  r.method = request.method;
  r.url = account_endpoint_url(client.root, request.path);
  r.stop = std::move(stop);
  if (request.body) {
    // dump() throws on a string that is not valid UTF-8, such as a lone 0xFF byte, and the call
    // then ends before anything is sent.
    try {
      r.body = request.body->dump();
    } catch (const nlohmann::json::exception&) {
      return fail(std::string(kCannotConnect));  // a text that is not UTF-8 cannot be sent
    }
    r.headers.push_back({"Content-Type", "application/json"});
  }
  if (request.bearer) r.headers.push_back({"Authorization", "Bearer " + *request.bearer});
  auto reply = client.http->send(r);
  if (!reply) return fail(transport_failure_text(reply.error()));
  return std::move(*reply);
}

}  // namespace quillmoth::account
