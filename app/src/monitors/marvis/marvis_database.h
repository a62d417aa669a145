// Reading Marvis's local database "data.db", read-only: its event log, messages, token
// use and tool approvals become task events of source "marvis" (one task per agent run,
// named by its response id), and the link that opens a Marvis conversation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitors/marvis/marvis_state.h"
#include "platform/known_folders.h"
#include "store/sqlite.h"

namespace quillmoth::monitors {

// How long a read waits while Marvis holds its write lock.
inline constexpr int kMarvisBusyTimeoutMs = 750;
inline constexpr std::string_view kMarvisEventPrefix = "marvis-monitor:";
inline constexpr std::string_view kMarvisChatLinkPrefix = "marvis://client/gotoRoute?feature=quillmoth&url=%2Fchat%2F";
inline constexpr std::string_view kMarvisApprovalWaitSummary = "等待你在 Marvis 中确认";

// One approvals row: its time is decided_at, else created_at, normalised.
struct MarvisApprovalRow {
  std::string approval_id;
  std::string conversation_id;
  std::string status;
  std::string at;
};

// "data.db" in the folder "database" of the Marvis folder: "MARVIS_HOME" when set (used
// unchanged, even empty), else ".marvis" in the profile folder; none without either.
std::optional<std::filesystem::path> marvis_home_dir(const platform::KnownFolders& folders);

// Opens the file read-only (never created, no pragma, the journal mode left as Marvis set
// it) with a busy timeout of 750 ms; SQLite's message on failure.
Result<sqlite::Db> open_marvis_database(const std::filesystem::path& path);

// The display form (80 characters) of the string member "content" of a user message's
// JSON data; none for anything else.
std::optional<std::string> marvis_message_content(std::string_view data);

// The display form of the response's first user message (by seq); none when there is no
// such row or it cannot be read.
std::optional<std::string> read_marvis_response_title(sqlite::Db& db, std::string_view response_id);

// The approvals in created_at order; an empty list without the table. A row with a value
// that is not text is passed over and reported to `skipped`; a failing statement gives
// SQLite's message.
Result<std::vector<MarvisApprovalRow>> read_marvis_approvals(sqlite::Db& db, MarvisSkippedRows& skipped);

// The first pass, and the pass after the event log shrank: the log's current end becomes
// the watermark, approvals are remembered without events, the runs still running are
// reported as started, then the usage rows are read. Sets `bootstrapped`.
Result<MarvisChanges> bootstrap_marvis_state(sqlite::Db& db, MarvisMonitorState& state, MarvisSkippedRows& skipped);

// Every later pass: the new log rows, then the approval changes, then the usage rows.
Result<MarvisChanges> poll_marvis_events(sqlite::Db& db, MarvisMonitorState& state, MarvisSkippedRows& skipped);

// One pass over the file: opens it, checks the tables agui_events, messages and
// llm_token_usage ("Marvis 数据库缺少 {} 表" names the first one missing), and runs the
// bootstrap or the incremental pass (the bootstrap again, from a reset state, when the
// log shrank below the watermark). The state changes as the pass goes; a caller that
// wants a failed pass to leave no trace restores its copy.
Result<MarvisChanges> read_marvis_changes(const std::filesystem::path& path, MarvisMonitorState& state,
                                          MarvisSkippedRows& skipped);

// The link of a conversation: the prefix and the id, for ids of 1 to 256 bytes of ASCII
// letters, digits, "-", "." and "_"; none for any other id.
std::optional<std::string> marvis_chat_link(std::string_view conversation_id);

// The task event of one lifecycle event ("marvis-monitor:" + its id, source marvis, the
// conversation as session, the chat link when there is one).
TaskEvent to_marvis_task_event(const MarvisLifecycleEvent& event);

// The link of a task by its response id, looked up in the database on the caller's
// thread with a connection of its own; none on any failure.
std::optional<std::string> marvis_deep_link(const platform::KnownFolders& folders, std::string_view response_id);

}  // namespace quillmoth::monitors
