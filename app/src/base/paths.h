// Paths by this system's rules: the cache directory's sub-folders, the bridge lookup's
// search order, the running program and the same-folder test. The application folder
// on the known-folders port is in seams/app_folder.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths_platform.h"
#include "base/util/result.h"

namespace quillmoth {

// Whether a trimmed path text is absolute by this system's rules.
bool is_absolute_path_text(std::string_view path);

// Creates "inbox", "inbox-failed" and "logs" inside `dir` (with missing parents), in that
// order; the first failure ends it with the system's text. Existing folders are fine.
Status ensure_cache_subdirs(const std::filesystem::path& dir);

// The path of the running program, from /proc/self/exe; none when it cannot be read.
std::optional<std::filesystem::path> running_program_path();

// What the bridge lookup searches.
struct BridgeSearch {
  std::optional<std::filesystem::path> program;    // the running program's path
  std::optional<std::filesystem::path> build_dir;  // where a development build puts the bridge
  std::filesystem::path installed;                 // the installed copy (seams/app_folder.h)
  std::optional<std::string> path_variable;        // the value of PATH
};

// The candidates in search order: beside the program, in the build tree, the installed
// copy, then each PATH folder. Missing inputs leave their candidates out.
std::vector<std::filesystem::path> bridge_candidates(const BridgeSearch& search, const PathRules& rules);

// The first candidate that exists and is a regular file (a folder of that name is skipped).
std::optional<std::filesystem::path> first_existing_file(const std::vector<std::filesystem::path>& candidates);

// The build folder's bridge directory in a development build (CMake option
// QUILLMOTH_DEV_BRIDGE_CANDIDATE); none in a release build, which carries no build path.
std::optional<std::filesystem::path> development_bridge_dir();

// Whether two paths name the same folder: their canonical forms when both exist, else
// the paths compared component by component (repeated and trailing separators ignored,
// letter case counts).
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quillmoth
