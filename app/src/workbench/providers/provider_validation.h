// The rules a provider must meet before it is stored or made live: the app, the kind,
// the name, the Base URL (https, or http to this machine only), the app's auth modes and
// its one protocol. Saving and activation apply the same rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/util/result.h"
#include "workbench/providers/provider_records.h"

namespace quillmoth::workbench::providers {

// Absent stays absent; a text is trimmed of Unicode white space and dropped when empty.
std::optional<std::string> normalize_optional_text(const std::optional<std::string>& text);

// "anthropic" for "claude-code", "responses" for "codex", "gemini" for any other text.
std::string default_provider_protocol(std::string_view app);

// The Base URL check: an absolute URL ("请输入完整、有效的 Base URL。"), without a user name,
// password or control character (a line break would end up inside an agent's file), then
// https, or http when the host is loopback ("远程 Base URL 必须使用 HTTPS；本机地址可以使用 HTTP。").
Status check_base_url(std::string_view base_url);

// The stored auth mode for `app`: absent or "default" give the app's default; any other
// word must be one of the app's, else "不支持的认证模式：{}". `app` must be a provider app.
Result<std::string> resolve_auth_mode(std::string_view app, const std::optional<std::string>& auth_mode);

// The stored protocol for `app`: absent gives the default; any other must equal it, else
// the app's own refusal.
Result<std::string> resolve_protocol(std::string_view app, const std::optional<std::string>& protocol);

// The same rules over a stored row before it is made live (rows may come from an
// imported bundle): nothing for official rows, whose writer restores the agent's own login.
Status check_stored_provider(const ProviderRecord& provider);

}  // namespace quillmoth::workbench::providers
