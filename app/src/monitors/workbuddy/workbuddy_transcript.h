// WorkBuddy's session transcripts (JSON Lines, one file per session): the reading of
// one line against the transcript's cursor (session, working directory, open turn, a
// completion waiting to settle), the turn records it yields, the text rules for prompts
// and answers, the incremental read of the lines added to a file and the task event of
// each record. WorkBuddy has no hooks; this is all the system learns of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/result.h"
#include "tasks/task_event.h"

namespace quillmoth::monitors {

inline constexpr std::size_t kWorkBuddyTitleLimit = 80;
inline constexpr std::size_t kWorkBuddySummaryLimit = 160;
inline constexpr std::size_t kWorkBuddyReadBuffer = 8192;

using MonotonicTime = std::chrono::steady_clock::time_point;

struct WorkBuddyTurn {
  std::string turn_id;     // the id of the user message that opened it
  std::string started_at;  // that message's time, as read
  std::string title;       // the prompt, at most 80 characters
  bool progress_sent = false;
  bool operator==(const WorkBuddyTurn&) const = default;
};

struct WorkBuddyCompletion {
  std::string line_id;
  std::string occurred_at;
  std::optional<std::string> summary;  // at most 160 characters
  MonotonicTime noted_at{};            // when the line was interpreted
  bool operator==(const WorkBuddyCompletion&) const = default;
};

// What the monitor remembers of one transcript. A default one is fresh.
struct WorkBuddyCursor {
  std::optional<std::string> session_id;
  std::optional<std::string> working_directory;
  std::optional<WorkBuddyTurn> open_turn;
  std::optional<WorkBuddyCompletion> pending_completion;
  std::uint64_t offset = 0;  // after the last complete line consumed
  bool operator==(const WorkBuddyCursor&) const = default;
};

enum class WorkBuddyTurnKind { started, progress, completed, failed, cancelled };

// "started", "progress", "completed", "failed", "cancelled".
std::string_view workbuddy_turn_kind_word(WorkBuddyTurnKind kind);

// One change of a turn; a self-contained copy.
struct WorkBuddyTurnRecord {
  std::string line_id;
  std::string occurred_at;
  std::string turn_id;
  std::string title;
  std::optional<std::string> summary;
  WorkBuddyTurnKind kind = WorkBuddyTurnKind::started;
  bool operator==(const WorkBuddyTurnRecord&) const = default;
};

// Live mode produces records; quiet mode (the start-up read) changes the cursor alike
// and produces none.
enum class WorkBuddyReadMode { live, quiet };

// The display form of a text: leading separators dropped, every run of separators (C0
// and C1 controls, space, the other Unicode white space) made one space, cut at `limit`
// scalar values, a trailing space removed. None when nothing is left.
std::optional<std::string> collapse_workbuddy_text(std::string_view text, std::size_t limit);

// The body of a message for one item type: a text as it is; of an array, the "text" of
// every item of that type joined by line feeds; of one item, its "text"; else "".
std::string workbuddy_content_text(const nlohmann::json& content, std::string_view item_type);

// The prompt of a user message: the "input_text" body, narrowed to the first
// <user_query>…</user_query> when it has one; none for a system reminder without it.
std::optional<std::string> workbuddy_user_query(const nlohmann::json& content);

// The answer text of an assistant message ("output_text", 160 characters); none
// without a content key.
std::optional<std::string> workbuddy_output_summary(const nlohmann::json* content);

// A line's time as a text: a JSON integer or a decimal text is epoch milliseconds in the
// stored form; an RFC 3339 text is kept as written; anything else none.
std::optional<std::string> workbuddy_line_time(const nlohmann::json* timestamp);

// Interprets one complete line (without its line feed) against the cursor, appending
// the live-mode record, if any, to `records`. An unusable line changes nothing.
void interpret_workbuddy_line(std::string_view line, WorkBuddyCursor& cursor, WorkBuddyReadMode mode,
                              MonotonicTime now, std::vector<WorkBuddyTurnRecord>& records);

// Turns the pending completion into a "completed" record and closes the turn; without an
// open turn the completion is dropped. None when nothing was pending or no turn was open.
std::optional<WorkBuddyTurnRecord> settle_workbuddy_completion(WorkBuddyCursor& cursor);

// What one read pass gave: the records of the lines read, in order, and the error that
// ended it early, if any. The cursor holds the progress of the lines read either way.
struct WorkBuddyRead {
  std::vector<WorkBuddyTurnRecord> records;
  std::optional<Error> error;
};

// Reads the complete lines added at `path` since the cursor's offset and interprets
// them in file order. A file shorter than the offset resets the cursor first; a last
// line without its line feed is left for a later read.
WorkBuddyRead parse_workbuddy_record(const std::filesystem::path& path, WorkBuddyCursor& cursor,
                                     WorkBuddyReadMode mode, MonotonicTime now);

// The last component of a working directory, "\" and "/" both separating; none for a
// root or a path ending in "..".
std::optional<std::string> workbuddy_project_name(std::string_view working_directory);

// The task event of a record with the session and working directory given (those of
// the cursor after the pass): id "workbuddy-monitor:<session>:<turn>:<kind>:<line>".
TaskEvent workbuddy_task_event(const std::string& session_id, const std::optional<std::string>& working_directory,
                               const WorkBuddyTurnRecord& record);

}  // namespace quillmoth::monitors
