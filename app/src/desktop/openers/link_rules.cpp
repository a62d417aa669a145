/*
 * Plain text rules with no state and no system calls: they judge a link, name a browser from its
 * path, match a window title and pick a value out of a log line. Case is folded for ASCII letters
 * only, through ascii_lower, which the link, browser and title rules share. Log keys are compared
 * exactly.
 */
#include "desktop/openers/link_rules.h"

#include <algorithm>
#include <cctype>

namespace quillmoth::openers {

// Works byte by byte without the locale, so the bytes of UTF-8 characters outside ASCII pass
// unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

bool is_http_url(std::string_view text) {
  std::string head = ascii_lower(text.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

bool is_openable_link(std::string_view link) {
  if (link.empty()) return false;
  for (unsigned char c : link)
    if (c < 0x20 || c == 0x7F) return false;
  auto colon = link.find(':');
  // Without a colon, or with nothing before it, there is no scheme: "/usr/bin/xterm" stops here.
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string scheme = ascii_lower(link.substr(0, colon));
  if (scheme == "http" || scheme == "https") return is_http_url(link) && link.size() > scheme.size() + 3;
  static constexpr std::string_view kAgentSchemes[] = {"codex",       "cursor",      "workbuddy",      "marvis",
                                                       "dsh-desktop", "antigravity", "antigravity-ide"};
  return std::find(std::begin(kAgentSchemes), std::end(kAgentSchemes), scheme) != std::end(kAgentSchemes);
}

std::string browser_display_name(std::string_view path) {
  // Both slashes separate, so Windows paths work here too.
  auto sep = path.find_last_of("/\\");
  std::string_view file = sep == std::string_view::npos ? path : path.substr(sep + 1);
  std::string f = ascii_lower(file);
  struct Row {
    std::string_view a, b, name;
  };
  static constexpr Row kNames[] = {
      {"brave", "brave.exe", "Brave"},           {"chrome", "chrome.exe", "Google Chrome"},
      {"msedge", "msedge.exe", "Microsoft Edge"}, {"firefox", "firefox.exe", "Mozilla Firefox"},
      {"vivaldi", "vivaldi.exe", "Vivaldi"},
      // Linux program names of the same browsers.
      {"google-chrome", "google-chrome-stable", "Google Chrome"}, {"chromium", "chromium-browser", "Chromium"},
      {"brave-browser", "brave-browser-stable", "Brave"},         {"firefox-esr", "firefox-esr", "Mozilla Firefox"},
      {"microsoft-edge", "microsoft-edge-stable", "Microsoft Edge"}, {"vivaldi-stable", "vivaldi-stable", "Vivaldi"},
      {"opera", "opera", "Opera"},
  };
  for (const auto& r : kNames)
    if (f == r.a || f == r.b) return std::string(r.name);
  // "launcher.exe" is too common a name to tell by itself, so "opera" must also occur somewhere in
  // the path.
  if (f == "launcher.exe" && ascii_lower(path).find("opera") != std::string::npos) return "Opera";
  auto dot = file.rfind('.');
  // A leading dot belongs to the name, so ".foo" stays whole. The stem is empty only when the path
  // ends in a separator or is empty.
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? file : file.substr(0, dot);
  if (!stem.empty()) return std::string(stem);
  return "浏览器";
}

bool title_matches(std::string_view title, std::string_view name) {
  if (iequals(title, name)) return true;
  std::string suffix = " - " + std::string(name);
  return title.size() >= suffix.size() && iequals(title.substr(title.size() - suffix.size()), suffix);
}

std::optional<std::string> log_token_value(std::string_view text, std::string_view key) {
  std::size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    std::string_view token = text.substr(start, i - start);
    // The first "=" splits the token, so "b=2=3" gives "2=3" for "b"; a bare "b" is passed over.
    auto eq = token.find('=');
    if (token.empty() || eq == std::string_view::npos) continue;
    if (token.substr(0, eq) == key) return std::string(token.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace quillmoth::openers
