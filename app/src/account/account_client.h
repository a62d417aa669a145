// The account service's client: the checked service root, the endpoint URLs under it, the
// requests of every account call (sorted compact JSON bodies, the Bearer header) and the
// sentences of a failed transfer.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "net/service_host.h"
#include "base/util/result.h"
#include "base/util/url.h"

namespace quillmoth::account {

inline constexpr std::string_view kRootInvalid = "账号服务地址无效";
inline constexpr std::string_view kRootNotRoot = "账号服务地址应为服务根地址";
inline constexpr std::string_view kRootNotHttps = "账号服务需要 HTTPS 地址";
inline constexpr std::string_view kClientInitFailed = "无法初始化账号网络服务";
inline constexpr std::string_view kTimedOut = "账号服务连接超时，请稍后重试";
inline constexpr std::string_view kCannotConnect = "无法连接账号服务，请检查网络后重试";

// The environment variable that names another account-service root.
inline constexpr std::string_view kFrontUrlVariable = "QUILLMOTH_FRONT_URL";

// The validated account service, made once and shared by every account call.
struct AccountClient {
  url::Url root;  // https, a host, an optional port, the path "/", nothing else
  std::shared_ptr<net::HttpClient> http;
};

// The client settings of every account call: one 15-second limit per request, no
// redirects, replies up to 1 MiB (account replies are small JSON documents).
net::ClientOptions account_client_options();

// Checks a configured root (or `built_in` when none is given, it is not UTF-8, or it is
// blank after trimming Unicode white space) and gives its parsed URL, or
// "账号服务地址无效" (not an absolute URL), "账号服务地址应为服务根地址" (no host, a user
// name, a password, a query, a fragment, or a path other than "/") or
// "账号服务需要 HTTPS 地址" (another scheme), checked in that order. The community site's
// root is held to the same rules.
Result<url::Url> check_service_root(const std::optional<std::string>& configured,
                                    std::string_view built_in = net::kServiceRoot);

// The checked root with a new HTTP client built from `options` (the account settings
// plus, for tests only, extra trust); "无法初始化账号网络服务" when the client cannot be built.
Result<AccountClient> account_service_root(const std::optional<std::string>& configured,
                                           const net::ClientOptions& options = account_client_options(),
                                           std::string_view built_in = net::kServiceRoot);

// The root with its path replaced by `path` through the URL path setter ("?" and "#" are
// encoded, dot segments resolved), without query or fragment.
std::string account_endpoint_url(const url::Url& root, std::string_view path);

// One account call: GET without a body for reads, POST otherwise; the body an object whose
// keys go out in byte order; "Bearer " and the token when made for the signed-in user.
struct AccountRequest {
  std::string method = "POST";
  std::string path;
  std::optional<nlohmann::json> body;  // std::map keys: byte order
  std::optional<std::string> bearer;
};

// The sentence of a transfer that gave no reply: "账号服务连接超时，请稍后重试" for a time-out,
// "无法连接账号服务，请检查网络后重试" for everything else (a request that cannot be built,
// name lookup, connection, TLS, proxy, a stop request).
std::string transport_failure_text(const net::Failure& failure);

// Sends one account call once and gives the reply, whatever its status, or the transfer's
// sentence. `stop` aborts it (at shutdown).
Result<net::Response> send_account_request(const AccountClient& client, const AccountRequest& request,
                                           std::stop_token stop = {});

}  // namespace quillmoth::account
