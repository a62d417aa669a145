/*
 * Tests a provider by sending its endpoint one small request and judging the HTTP status.
 * test_provider loads the row, turns away those that cannot be tested, and calls probe_provider,
 * which builds the URL, credentials and body, sends them and lets `judge` word the verdict. A
 * models probe may be followed by a chat probe, whose result then takes its place. An HTTP error
 * status is still a result and is stored with the provider; a request that gets no reply is a
 * failure, with the key masked in its text.
 */
#include "workbench/providers/provider_probe.h"

#include <chrono>
#include <fmt/format.h>

#include "base/util/utf8.h"
#include "workbench/providers/provider_catalogue.h"
#include "workbench/providers/provider_validation.h"

namespace quillmoth::workbench::providers {
namespace {

constexpr const char* kUserAgent = "Quillmoth/0.2 provider-probe";

// Keeps the unreserved URL characters and writes every other byte as % and two hex digits: "a+b/"
// becomes "a%2Bb%2F". The bytes are read as unsigned because a negative char would index outside
// kHex.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

void replace_every(std::string& text, std::string_view what, std::string_view with) {
  // An empty `what` is found at every position, so the loop would never end.
  if (what.empty()) return;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

const char* failure_phrase(net::FailureKind kind) {
  switch (kind) {
    case net::FailureKind::timeout: return "请求超时";
    case net::FailureKind::connect: return "连接失败";
    case net::FailureKind::tls: return "TLS 握手或证书校验失败";
    case net::FailureKind::invalid_request: return "请求无效";
    default: return "请求失败";
  }
}

// The client's reason without the URL's query (a Gemini key travels there) and without
// the key itself in any form.
std::string unreachable_text(const net::Failure& failure, const std::string& url, const std::string& key) {
  std::string detail = failure.detail;
  std::size_t query = url.find('?');
  // This must come before the key is masked: with the key already changed in `detail`, neither the
  // URL nor its query would match any more, and the rest of the query would stay. The second pass
  // catches a query quoted without its URL.
  if (query != std::string::npos) {
    replace_every(detail, url, std::string_view(url).substr(0, query));
    replace_every(detail, std::string_view(url).substr(query), "");
  }
  if (!key.empty()) {
    const std::string masked = mask_api_key(key);
    replace_every(detail, key, masked);
    // A key with reserved characters looks different inside a URL, so the plain replacement above
    // would miss it.
    replace_every(detail, percent_encode(key), masked);
  }
  std::string text = std::string("无法连接端点：") + failure_phrase(failure.kind);
  if (!detail.empty()) text += "（" + detail + "）";
  return text;
}

// Asks for the shortest of answers, as only the status matters. Claude takes the provider's model,
// then its configured Sonnet model, then a fixed name. Gemini's body names no model because
// build_probe_url puts it into the path.
std::string chat_body(const ProviderRecord& p) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (p.app == "claude-code") {
    body["model"] = p.model ? *p.model : p.config.sonnet_model.value_or("claude-sonnet-4-5");
    body["max_tokens"] = 1;
    body["messages"] = nlohmann::ordered_json::array({{{"role", "user"}, {"content", "hi"}}});
  } else if (p.app == "gemini-cli") {
    body["contents"] = nlohmann::ordered_json::array({{{"parts", nlohmann::ordered_json::array({{{"text", "hi"}}})}}});
    body["generationConfig"] = {{"maxOutputTokens", 1}};
  } else {
    body["model"] = p.model.value_or("gpt-5.4");
    body["input"] = "hi";
    body["max_output_tokens"] = 16;
  }
  return body.dump();
}

// Only 2xx and 429 set `ok`: a rate limit is taken as proof that the endpoint and the key work.
// 401 and 403 report a reachable address with a rejected key. A 501 falls under the 5xx message,
// although test_provider treats it like 404 when deciding on a chat probe.
ProviderProbeResult judge(long status, std::uint64_t ms, std::string_view mode) {
  const char* label = mode == "chat" ? "真实对话测试" : "端点与模型列表测试";
  ProviderProbeResult r;
  r.latency_ms = ms;
  r.mode = std::string(mode);
  r.status_code = status;
  if (status >= 200 && status <= 299) {
    r.ok = true;
    r.message = fmt::format("{}通过（{} ms）", label, ms);
  } else if (status == 401 || status == 403) {
    r.message = fmt::format("地址可达（{} ms），但 API Key 未通过鉴权（HTTP {}）", ms, status);
  } else if (status == 429) {
    r.ok = true;
    r.message = fmt::format("端点与凭据有效（{} ms），当前触发限流（HTTP 429）", ms);
  } else if (status >= 500 && status <= 599) {
    r.message = fmt::format("供应商上游暂时不可用（HTTP {}，{} ms）", status, ms);
  } else if (status == 404 || status == 405) {
    r.message = fmt::format("接口返回 HTTP {}（{} ms），请核对 Base URL 路径或填写模型后使用「真实对话测试」", status, ms);
  } else {
    r.message = fmt::format("供应商返回 HTTP {}（{} ms），请核对 Base URL、协议与模型名", status, ms);
  }
  return r;
}

}  // namespace

nlohmann::ordered_json provider_probe_result_json(const ProviderProbeResult& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["ok"] = r.ok;
  j["message"] = r.message;
  j["latencyMs"] = r.latency_ms;
  j["mode"] = r.mode;
  j["statusCode"] = r.status_code ? nlohmann::ordered_json(*r.status_code) : nlohmann::ordered_json(nullptr);
  return j;
}

std::string build_probe_url(std::string_view app, std::string_view base_url, std::string_view mode,
                            const std::optional<std::string>& model) {
  std::string_view b = utf8::trim_white_space(base_url);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  const std::string base(b);
  const bool v1 = b.ends_with("/v1");
  const bool chat = mode == "chat";
  if (app == "gemini-cli") {
    const bool versioned = v1 || b.ends_with("/v1beta");
    const std::string prefix = versioned ? base : base + "/v1beta";
    if (!chat) return prefix + "/models";
    // The path already contains "/models/", so a model stored as "models/x" loses that prefix, or
    // it would appear twice.
    std::string_view m = model ? std::string_view(*model) : std::string_view("gemini-2.5-flash");
    while (m.starts_with("models/")) m.remove_prefix(7);
    return prefix + "/models/" + std::string(m) + ":generateContent";
  }
  const std::string prefix = v1 ? base : base + "/v1";
  if (!chat) return prefix + "/models";
  return prefix + (app == "claude-code" ? "/messages" : "/responses");
}

net::ClientOptions probe_client_options() {
  net::ClientOptions o;
  o.timeout = std::chrono::seconds(15);
  // The client itself lets plain http through; which hosts may use it is decided by check_base_url
  // in test_provider, so a direct caller of probe_provider has to check the URL itself.
  o.allow_plain_http = true;
  o.idle_connections = 0;  // one probe, then the connection goes
  return o;
}

Result<ProviderProbeResult> probe_provider(const net::HttpClient& client, const ProviderRecord& p,
                                           std::string_view mode) {
  // A steady clock, so that a change of the system time during the request cannot distort the
  // latency.
  const auto start = std::chrono::steady_clock::now();
  net::Request req;
  req.url = build_probe_url(p.app, p.base_url, mode, p.model);
  req.method = mode == "chat" ? "POST" : "GET";
  req.max_body = 0;  // the head decides; the body is cut off at its first byte
  req.headers.push_back({"User-Agent", kUserAgent});
  if (p.app == "claude-code") {
    req.headers.push_back({"anthropic-version", "2023-06-01"});
    // Exactly one credential header is sent: x-api-key for the api_key mode, a bearer token for
    // any other.
    if (p.auth_mode == "api_key") req.headers.push_back({"x-api-key", p.api_key});
    else req.headers.push_back({"Authorization", "Bearer " + p.api_key});
  } else if (p.app == "gemini-cli") {
    // Gemini takes the key in the query, so it has to be encoded here and removed from error texts
    // later.
    req.url += (req.url.find('?') == std::string::npos ? "?key=" : "&key=") + percent_encode(p.api_key);
  } else {
    req.headers.push_back({"Authorization", "Bearer " + p.api_key});
    // The provider's own extra headers go out only on this branch, after the authorization.
    for (const auto& [name, value] : p.config.http_headers) req.headers.push_back({name, value});
  }
  if (mode == "chat") {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = chat_body(p);
  }
  auto reply = client.send(req);
  // Passes the final URL, key included, because unreachable_text can only cut out the query it is
  // given.
  if (!reply) return fail(unreachable_text(reply.error(), req.url, p.api_key));
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return judge(reply->status, static_cast<std::uint64_t>(ms.count()), mode);
}

Result<ProviderProbeResult> test_provider(sqlite::Db& db, std::string_view id, const std::optional<std::string>& mode,
                                          const net::ClientOptions& options, const Clock& clock) {
  auto provider = load_provider(db, id);
  if (!provider) return fail(provider.error());
  if (provider->kind == "official") return fail("官方登录由对应 CLI 管理，请在工具中确认登录状态。");
  // In this mode the key lives in the user's terminal environment, so with none stored there is
  // nothing to send.
  if (provider->auth_mode == "env_key" && provider->api_key.empty()) {
    return fail("当前为环境变量凭据模式，请确保终端已导出对应变量。");
  }
  // A row that came in from elsewhere must not send its key to a plain http remote host.
  if (auto st = check_base_url(provider->base_url); !st) return fail(st.error());
  auto client = net::HttpClient::create(options);
  if (!client) return fail(client.error());

  // Anything other than "chat", including no mode at all, means the model list.
  const std::string first_mode = mode && *mode == "chat" ? "chat" : "models";
  auto result = probe_provider(**client, *provider, first_mode);
  // Leaves before the update below, so a request without a reply keeps the previously stored probe
  // values.
  if (!result) return fail(result.error());
  const long status = result->status_code.value_or(0);
  // Some endpoints offer no model list but do answer chats, so these statuses earn a second try,
  // provided the row names a model to ask for.
  if (first_mode == "models" && (status == 404 || status == 405 || status == 501) && provider->model &&
      !provider->model->empty()) {
    // If the chat request gets no reply, the result of the models probe stands.
    if (auto chat = probe_provider(**client, *provider, "chat")) result = std::move(chat);
  }
  (void)db.run("UPDATE providers SET last_probe_ok = ?2, last_probe_ms = ?3, last_probe_at = ?4 WHERE id = ?1",
               {id, result->ok, static_cast<std::int64_t>(result->latency_ms), unix_millis(clock())});
  return result;
}

}  // namespace quillmoth::workbench::providers
