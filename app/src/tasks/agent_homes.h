// Where the watched agents keep their local data, and the Cursor conversation title
// lookup: shared by the event inbox, the adapter status and the agent monitors.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoth {

// $WORKBUDDY_HOME (unchanged, even empty) or ~/.workbuddy, joined with "projects";
// none without a profile folder.
std::optional<std::filesystem::path> workbuddy_projects_dir();
// $MARVIS_HOME or ~/.marvis, joined with "database/data.db"; none without a profile folder.
std::optional<std::filesystem::path> marvis_database_path();
// $DSH_HOME or <app data>/dsh-desktop/harness, joined with "storages/session_projcache.json";
// none when the variable is unset and the app-data folder is unknown.
std::optional<std::filesystem::path> dsh_session_cache_path();
// <app data>/Cursor/User/globalStorage/state.vscdb; none without an app-data folder.
std::optional<std::filesystem::path> cursor_state_db_path();

// The title in one stored conversation JSON: member "name", control characters removed
// (tab, LF, CR kept), first line only (a CR before the LF dropped), trimmed, placeholder
// names ("new chat", "untitled", "未命名", "未命名任务", "new conversation", ASCII case
// ignored) refused, then cut to 80 scalar values. None when nothing is left.
std::optional<std::string> composer_title_from_json(std::string_view stored);

// The title of a Cursor conversation from Cursor's state database, opened read-only
// for this call: the "composerData:<id>" row first, then the composerHeaders row.
// None on any failure; nothing is logged.
std::optional<std::string> read_cursor_composer_title(std::string_view composer_id);

}  // namespace quillmoth
