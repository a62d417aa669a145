// The application folder in the user's known folders: where it is, its "bin" folder with
// the installed bridge, the folders set-up makes, and the bridge program to copy or run.
#pragma once

#include <filesystem>
#include <optional>

#include "base/util/result.h"

namespace quillmoth {
namespace platform {
class KnownFolders;
}

// The application folder: the roaming application-data known folder (on Linux
// $XDG_CONFIG_HOME or ~/.config) joined with "quillmoth-ai"; the temporary folder joined
// with "quillmoth-ai" when that cannot be obtained. Creates nothing, never fails.
std::filesystem::path default_app_data_dir(const platform::KnownFolders& folders);

// Creates "bin" in the application folder, then the sub-folders of `cache_dir`; the first
// failure is returned and stops the rest.
Status ensure_app_directories(const platform::KnownFolders& folders, const std::filesystem::path& cache_dir);

// Creates "bin" in the application folder (with missing parents).
Status ensure_bin_directory(const platform::KnownFolders& folders);

// The application folder joined with "bin" and the bridge file name. Looks at nothing.
std::filesystem::path installed_bridge_path(const platform::KnownFolders& folders);

// The bridge program to copy or run, searched in bridge_candidates' order (base/paths.h)
// with this process's inputs (the installed copy and PATH from `folders`); none when
// there is none anywhere.
std::optional<std::filesystem::path> find_bridge_executable(const platform::KnownFolders& folders);

}  // namespace quillmoth
