/*
 * Keeps each system's path rules as a constant table behind a reference that stays valid for the
 * whole run. path_components and split_path_list take the table as an argument and hold no state,
 * so Windows paths can be worked on under Linux too.
 */
#include "base/paths_platform.h"

namespace quillmoth {
namespace {

bool is_separator(char c) { return c == '\\' || c == '/'; }

bool linux_absolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

bool windows_absolute(std::string_view p) {
  // The size is tested first so that p[0] to p[2] exist: "C:" is too short, and "C:data" fails at
  // p[2].
  if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
      is_separator(p[2])) {
    return true;
  }
  // UNC ("\\server\share") and device ("\\?\", "\\.\") prefixes.
  return p.size() >= 2 && is_separator(p[0]) && is_separator(p[1]);
}

}  // namespace

const PathRules& linux_path_rules() {
  static const PathRules rules{"quillmoth-bridge", ':', false, false, &linux_absolute};
  return rules;
}

const PathRules& windows_path_rules() {
  static const PathRules rules{"quillmoth-bridge.exe", ';', true, true, &windows_absolute};
  return rules;
}

const PathRules& native_path_rules() {
#ifdef _WIN32
  return windows_path_rules();
#else
  return linux_path_rules();
#endif
}

std::vector<std::string> path_components(std::string_view path, const PathRules& rules) {
  auto sep = [&](char c) { return c == '/' || (rules.backslash_is_separator && c == '\\'); };
  std::vector<std::string> out;
  // "//a/b/" gives "/", "a", "b": the root is recorded once here, and the loop pushes non-empty
  // parts only.
  if (!path.empty() && sep(path.front())) out.emplace_back("/");
  std::string part;
  for (char c : path) {
    if (sep(c)) {
      if (!part.empty()) out.push_back(std::move(part));
      // A moved-from string has unspecified content, so it is cleared before the next part.
      part.clear();
    } else {
      part.push_back(c);
    }
  }
  if (!part.empty()) out.push_back(std::move(part));
  return out;
}

std::vector<std::string> split_path_list(std::string_view value, const PathRules& rules) {
  std::vector<std::string> out;
  std::string entry;
  bool quoted = false;
  auto flush = [&] {
    if (!entry.empty()) out.push_back(entry);
    entry.clear();
  };
  for (char c : value) {
    // The quote is dropped and only toggles the state, so a;"b;c" gives "a" and "b;c".
    if (rules.quoted_path_entries && c == '"') {
      quoted = !quoted;
    } else if (c == rules.path_list_separator && !quoted) {
      flush();
    } else {
      entry.push_back(c);
    }
  }
  flush();
  return out;
}

}  // namespace quillmoth
