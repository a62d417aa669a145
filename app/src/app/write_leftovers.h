// What killed writes of an earlier run left behind, removed at start: the temporary files
// of the application's atomic writes (a full copy of an agent's settings, which may hold
// tokens) in every folder it writes, and rolling snapshots that no row names.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "platform/known_folders.h"

namespace quillmoth {

// The folders the application's atomic writes go to: the agents' hook and settings
// folders, the home folder (~/.claude.json), Codex's folder, the autostart folder, the
// settings folder, the application folder and the cache folder. Each once.
std::vector<std::filesystem::path> app_written_folders(const platform::KnownFolders& folders,
                                                       const std::filesystem::path& settings_dir,
                                                       const std::filesystem::path& app_dir,
                                                       const std::filesystem::path& cache_dir);

// remove_stale_temp_files in each folder (the application's own temporary-file names,
// regular files of this user, older than kStaleTempAge). Gives how many went.
int remove_stale_temp_files_in(const std::vector<std::filesystem::path>& dirs,
                               std::chrono::system_clock::time_point now);

}  // namespace quillmoth
