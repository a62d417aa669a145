// The reading side of the Codex command-line monitor: which lines of a rollout file
// matter, the per-file cursor, the thread a rollout belongs to, and its task events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/task_event.h"
#include "store/sqlite.h"
#include "base/util/result.h"

namespace quillmoth::monitors {

// The event id prefix of every task event this monitor makes, so replays are ignored.
inline constexpr std::string_view kCodexMonitorEventPrefix = "codex-monitor:";

enum class RolloutEventKind { started, progress, completed, cancelled };

// "started", "progress", "completed", "cancelled".
std::string_view rollout_event_kind_text(RolloutEventKind kind);

// One line of a known class.
struct RolloutEvent {
  std::string timestamp;               // the line's own "timestamp", as written
  std::optional<std::string> turn_id;  // the turn it belongs to
  RolloutEventKind kind = RolloutEventKind::started;
  bool operator==(const RolloutEvent&) const = default;
};

// The thread a rollout file belongs to.
struct CodexThread {
  std::string id;
  std::filesystem::path rollout_path;
  std::optional<std::string> title;  // already shaped by codex_title_from_text
  std::optional<std::string> cwd;
  bool operator==(const CodexThread&) const = default;
};

// How far one rollout file has been read. A fresh cursor is the default value.
struct RolloutCursor {
  std::vector<RolloutEvent> pending;         // read while the thread is unknown
  std::optional<std::string> current_turn;   // opened by the last start, not yet ended
  std::optional<CodexThread> thread;
  // The first user prompt's title, for as long as Codex has not named the thread.
  std::optional<std::string> prompt_title;
  std::uint64_t offset = 0;                  // where the first unread line begins
  // The start of a complete line that failed to decode at the last read. A second
  // failure at the same place skips it: a finished line never decodes later.
  std::optional<std::uint64_t> undecodable_line;
};

// What one read gave: the events in file order and, when the read stopped early, why.
struct RolloutRead {
  std::vector<RolloutEvent> events;
  std::optional<Error> error;
  int skipped_lines = 0;  // finished lines gone past because they never decode
  int long_lines = 0;     // lines gone past unread for their length
};

// Reads the complete lines after `cursor.offset` and moves the cursor past them. The
// first user prompt with text (a "user_message" event, or a completed "UserMessage" item
// as newer Codex writes it) gives `cursor.prompt_title`; a prompt inside a turn is also
// a progress event. A file
// shorter than the offset is read again from its start (current turn and pending events
// dropped, thread kept). An unfinished last line is left for a later call. An I/O error
// or a line that is not valid UTF-8 stops the read with the error; the offset then stays
// at the start of that line, except that a complete line failing a second time at the
// same offset is skipped. Lines that are not JSON objects of a known class are skipped.
// A line over kMaxAgentLogLineBytes is skipped unread (counted in long_lines), an
// unfinished one too once that much of it is there: the offset then moves past what was
// read of it, and later reads skip the rest of it up to its line feed.
RolloutRead read_codex_rollout_lines(const std::filesystem::path& path, RolloutCursor& cursor);

// The last five "-" pieces of the file name without its extension, when they make 36
// characters: the thread id. None otherwise.
std::optional<std::string> rollout_session_id_from_name(const std::filesystem::path& path);

// The first line of `text` (without a CR before its LF), trimmed of Unicode white
// space, cut to 80 scalar values; none when nothing is left.
std::optional<std::string> codex_title_from_text(std::string_view text);

// The last component of a working folder, splitting on both "/" and "\" so Windows
// paths written by Codex on Windows read the same; none for a root, a drive, "..", or
// a component that is not valid UTF-8.
std::optional<std::string> cwd_last_component(std::string_view cwd);

// Maps one row of (id, name-or-title, cwd, rollout_path): id and rollout_path text,
// the other two text or null. Another type, or text that is not valid UTF-8, is an error.
Result<CodexThread> map_codex_thread_row(const sqlite::Statement& row);

// The user thread of that id in the Codex state database; none when there is none.
Result<std::optional<CodexThread>> query_codex_thread(sqlite::Db& db, std::string_view thread_id);

// Fills in the cursor's thread when it can: from the state database under `codex_home`
// (replacing a thread found earlier), else, while it has none, from the rollout's first
// line when that is a user session_meta of the same id. Nothing once a titled thread is
// known. Reports nothing.
void resolve_rollout_thread(const std::filesystem::path& codex_home, const std::filesystem::path& rollout,
                            RolloutCursor& cursor);

// The thread the cursor's events belong to, titled by its first prompt while Codex has
// given it no title. The cursor must have a thread.
CodexThread titled_rollout_thread(const RolloutCursor& cursor);

// The task event of one rollout event of a thread: id "codex-monitor:<thread>:<turn or
// unknown-turn>:<kind>:<timestamp>", task and session id the thread id, source codex.
TaskEvent codex_monitor_task_event(const CodexThread& thread, const RolloutEvent& event);

}  // namespace quillmoth::monitors
