// The operating system's rules for paths that the folder logic depends on: what counts as
// absolute, how PATH is split and what the bridge program file is called.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmoth {

struct PathRules {
  // The bridge program's file name: "quillmoth-bridge" on Linux, "quillmoth-bridge.exe"
  // on Windows.
  std::string_view bridge_file_name;
  // The PATH entry separator and whether an entry may be wrapped in double quotes.
  char path_list_separator;
  bool quoted_path_entries;
  // Whether a backslash separates path components as "/" does.
  bool backslash_is_separator;
  // Whether a (trimmed) path text is absolute.
  bool (*is_absolute)(std::string_view path);
};

// Linux: absolute means a leading "/"; PATH is split by ":"; "\" is an ordinary character.
const PathRules& linux_path_rules();
// Windows: absolute means a drive letter with a separator ("C:\x", "C:/x") or a UNC or
// device prefix ("\\server\share", "\\?\C:\x"); "\data" and "C:data" are not absolute;
// PATH is split by ";" with quotes allowed around an entry.
const PathRules& windows_path_rules();
// The rules of the system this program was built for.
const PathRules& native_path_rules();

// The components of a path text: repeated and trailing separators do not count, letter
// case does. A leading separator is kept as the component "/".
std::vector<std::string> path_components(std::string_view path, const PathRules& rules);

// The folders of a PATH value in order, split by `rules` (empty entries dropped).
std::vector<std::string> split_path_list(std::string_view value, const PathRules& rules);

}  // namespace quillmoth
