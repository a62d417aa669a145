// The application folder, the cache directory's sub-folders, the lookup of the bridge
// program and the same-folder test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/paths_platform.h"
#include "base/util/result.h"

namespace quillmoth {
namespace platform {
class KnownFolders;
}

// The application folder: the roaming application-data known folder (on Linux
// $XDG_CONFIG_HOME or ~/.config) joined with "quillmoth-ai"; the temporary folder joined
// with "quillmoth-ai" when that cannot be obtained. Creates nothing, never fails.
std::filesystem::path default_app_data_dir(const platform::KnownFolders& folders);

// Whether a trimmed path text is absolute by this system's rules.
bool is_absolute_path_text(std::string_view path);

// The folder a "cacheDirectory" setting names: none or blank gives the application
// folder; a trimmed absolute path is kept; anything else fails with
// "缓存目录必须使用绝对路径。". Creates nothing.
Result<std::filesystem::path> resolve_cache_dir_setting(const platform::KnownFolders& folders,
                                                       const std::optional<std::string>& setting);

// Resolves the setting, holds the folder to the cache-directory rule (choose_cache_dir:
// its refusal text is the error) and creates its sub-folders; the caller keeps the folder
// as the one in use (the run's services hold it). A creation failure gives
// "无法创建缓存目录：" + the system's text.
Result<std::filesystem::path> apply_cache_dir_setting(const platform::KnownFolders& folders,
                                                     const std::optional<std::string>& setting);

// `dir` when the cache-directory rule trusts it (a missing folder is made 0700 first and
// judged again); the application folder passes unjudged. The error is the rule's text.
Result<std::filesystem::path> choose_trusted_cache_dir(const platform::KnownFolders& folders,
                                                      const std::filesystem::path& dir);

// Creates "inbox", "inbox-failed" and "logs" inside `dir` (with missing parents), in that
// order; the first failure ends it with the system's text. Existing folders are fine.
Status ensure_cache_subdirs(const std::filesystem::path& dir);

// Creates "bin" in the application folder, then the sub-folders of `cache_dir`; the first
// failure is returned and stops the rest.
Status ensure_app_directories(const platform::KnownFolders& folders, const std::filesystem::path& cache_dir);

// Creates "bin" in the application folder (with missing parents).
Status ensure_bin_directory(const platform::KnownFolders& folders);

// The application folder joined with "bin" and the bridge file name. Looks at nothing.
std::filesystem::path installed_bridge_path(const platform::KnownFolders& folders);

// The path of the running program, from /proc/self/exe; none when it cannot be read.
std::optional<std::filesystem::path> running_program_path();

// What the bridge lookup searches.
struct BridgeSearch {
  std::optional<std::filesystem::path> program;    // the running program's path
  std::optional<std::filesystem::path> build_dir;  // where a development build puts the bridge
  std::filesystem::path installed;                 // installed_bridge_path(folders)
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

// The bridge program to copy or run, searched as above with this process's inputs (the
// installed copy and PATH from `folders`); none when there is none anywhere.
std::optional<std::filesystem::path> find_bridge_executable(const platform::KnownFolders& folders);

// Whether two paths name the same folder: their canonical forms when both exist, else
// the paths compared component by component (repeated and trailing separators ignored,
// letter case counts).
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace quillmoth
