// Where the watched agents keep their local data: shared by the adapter status and the
// agent monitors. (Cursor's database lives with the Cursor monitor.)
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/known_folders.h"

namespace quillmoth {

// $WORKBUDDY_HOME (unchanged, even empty) or ~/.workbuddy, joined with "projects";
// none without a profile folder.
std::optional<std::filesystem::path> workbuddy_projects_dir(const platform::KnownFolders& folders);
// $MARVIS_HOME or ~/.marvis, joined with "database/data.db"; none without a profile folder.
std::optional<std::filesystem::path> marvis_database_path(const platform::KnownFolders& folders);
// $DSH_HOME or <app data>/dsh-desktop/harness, joined with "storages/session_projcache.json";
// none when the variable is unset and the app-data folder is unknown.
std::optional<std::filesystem::path> dsh_session_cache_path(const platform::KnownFolders& folders);
}  // namespace quillmoth
