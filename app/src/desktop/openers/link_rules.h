// Text rules of the openers: which links may be handed to the system, web links,
// browser names, window-title matches and the tokens of agent log lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoth::openers {

// ASCII lower case, and comparison ignoring ASCII case (program and browser names).
std::string ascii_lower(std::string_view s);
bool iequals(std::string_view a, std::string_view b);


// "http://" or "https://" at the start, letters in any case.
bool is_http_url(std::string_view text);
// A task's link may be opened only with a web scheme or one of the agents' own schemes
// (codex, cursor, workbuddy, marvis, dsh-desktop, antigravity, antigravity-ide); never
// file:, a command or anything else. Links with control characters are refused too.
bool is_openable_link(std::string_view link);
// The display name of a browser executable ("Google Chrome", ..., the file stem, "浏览器").
std::string browser_display_name(std::string_view path);
// The title equals the name or ends with " - " and the name (ASCII case-insensitive).
bool title_matches(std::string_view title, std::string_view name);
// The value of the first white-space separated key=value token with `key`.
std::optional<std::string> log_token_value(std::string_view text, std::string_view key);

}  // namespace quillmoth::openers
