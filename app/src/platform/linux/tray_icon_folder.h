// The private folder that holds the tray's icon files when there is no runtime folder:
// made afresh in the temporary folder under an unguessable name (no other user can take
// the name first), and marked in use by a lock its process holds. A folder of this user
// whose lock no process holds any more (its process was killed before it could remove
// it) is removed before a new one is made.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/util/result.h"
#include "base/util/unique_fd.h"

namespace quillmoth::platform {

inline constexpr std::string_view kTrayIconFolderPrefix = "quillmoth-ai-tray-";
// A folder without the lock file (of an older build, or one being made this instant) is
// taken for left over only this long after it was last changed.
inline constexpr std::chrono::seconds kUnlockedTrayFolderAge{60};

struct TrayIconFolder {
  std::filesystem::path path;
  UniqueFd lock;  // held while the folder is in use; the folder goes with the holder
};

// Removes the folders "quillmoth-ai-tray-*" in `temp` that are this user's own (real
// folders, not links) and no longer in use; gives how many went.
int clear_stale_tray_icon_folders(const std::filesystem::path& temp);

// Clears the stale folders, then makes a new one (0700, exclusively) with its lock held.
Result<TrayIconFolder> make_tray_icon_folder(const std::filesystem::path& temp);

}  // namespace quillmoth::platform
