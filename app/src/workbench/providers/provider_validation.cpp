/*
 * Decides whether a provider's fields are acceptable for its app and fills in defaults for an
 * absent auth mode or protocol. A table with one row per supported app holds the accepted values,
 * and both resolvers look their app up there before anything else. The check over a stored row
 * runs kind, name, Base URL, auth mode and protocol in that order and returns the first failure.
 */
#include "workbench/providers/provider_validation.h"

#include <array>

#include "base/util/url.h"
#include "base/util/utf8.h"
#include "workbench/managed_apps.h"

namespace quillmoth::workbench::providers {
namespace {

struct AppRules {
  std::string_view app;
  std::string_view default_auth;
  std::array<std::string_view, 2> accepted_auth;
  std::string_view protocol;
  std::string_view protocol_refusal;
};

constexpr std::array<AppRules, 3> kRules = {{
    {"codex", "bearer_token", {"bearer_token", "env_key"}, "responses",
     "当前 Codex 只支持 Responses API；Chat Completions 已被上游移除。"},
    {"claude-code", "auth_token", {"auth_token", "api_key"}, "anthropic", "Claude Code 当前只支持 Anthropic API 协议。"},
    {"gemini-cli", "api_key", {"api_key", ""}, "gemini", "Gemini CLI 当前只支持 Gemini API 协议。"},
}};

const AppRules* rules_of(std::string_view app) {
  for (const auto& r : kRules) {
    if (r.app == app) return &r;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> normalize_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = utf8::trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string default_provider_protocol(std::string_view app) {
  if (app == "claude-code") return "anthropic";
  if (app == "codex") return "responses";
  return "gemini";
}

Status check_base_url(std::string_view base_url) {
  constexpr const char* kInvalid = "请输入完整、有效的 Base URL。";
  // The raw text is checked before parsing, so the result does not depend on how the parser treats
  // control characters. With unsigned char, UTF-8 bytes of 0x80 and above cannot turn negative and
  // fall under 0x20.
  for (unsigned char c : base_url) {
    if (c < 0x20 || c == 0x7F) return fail(kInvalid);
  }
  auto parsed = url::parse(base_url);
  if (!parsed) return fail(kInvalid);
  if (!parsed->username.empty() || !parsed->password.empty()) return fail(kInvalid);
  bool ok = parsed->host && !parsed->host->empty() &&
            (parsed->scheme == "https" || (parsed->scheme == "http" && url::is_loopback_host(*parsed)));
  if (!ok) return fail("远程 Base URL 必须使用 HTTPS；本机地址可以使用 HTTP。");
  return {};
}

Result<std::string> resolve_auth_mode(std::string_view app, const std::optional<std::string>& auth_mode) {
  const AppRules* r = rules_of(app);
  if (!r) return fail("这个 AI 工具还没有可靠的配置写入适配器。");
  if (!auth_mode || *auth_mode == "default") return std::string(r->default_auth);
  for (auto accepted : r->accepted_auth) {
    // An empty slot is padding for an app with one mode; without the first test an empty auth mode
    // would match it for gemini-cli.
    if (!accepted.empty() && accepted == *auth_mode) return *auth_mode;
  }
  return fail("不支持的认证模式：" + *auth_mode);
}

Result<std::string> resolve_protocol(std::string_view app, const std::optional<std::string>& protocol) {
  const AppRules* r = rules_of(app);
  if (!r) return fail("这个 AI 工具还没有可靠的配置写入适配器。");
  // For a known app the default equals the protocol in its table row, so an absent value passes;
  // the two must be changed together.
  std::string resolved = protocol ? *protocol : default_provider_protocol(app);
  if (resolved != r->protocol) return fail(std::string(r->protocol_refusal));
  return resolved;
}

Status check_stored_provider(const ProviderRecord& p) {
  if (p.kind == "official") return {};
  if (!is_provider_app(p.app)) return {};  // the dispatch to the writers refuses it
  if (p.kind != "preset" && p.kind != "custom") return fail("供应商类型无效。");
  if (utf8::trim_white_space(p.name).empty()) return fail("请填写供应商名称。");
  if (auto st = check_base_url(p.base_url); !st) return st;
  // A blank stored mode counts as absent here and so passes as the default.
  if (auto mode = resolve_auth_mode(p.app, normalize_optional_text(p.auth_mode)); !mode) return fail(mode.error());
  if (auto proto = resolve_protocol(p.app, normalize_optional_text(p.protocol)); !proto) return fail(proto.error());
  return {};
}

}  // namespace quillmoth::workbench::providers
