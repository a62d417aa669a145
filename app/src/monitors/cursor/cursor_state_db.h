// Cursor's global state database ("state.vscdb"), read on demand and read-only: the
// title of one conversation and its lifecycle state. Nothing is ever written to Cursor's
// files, no connection outlives a call, and every failure is an empty result.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/known_folders.h"
#include "store/sqlite.h"
#include "base/util/result.h"

namespace quillmoth::monitors {

// How long a read waits while Cursor holds a lock that keeps it from reading.
inline constexpr int kCursorStateDbBusyTimeoutMs = 5000;
inline constexpr std::size_t kCursorTitleLimit = 80;
// A read of one value is given up past these: the time from its start, and the value's
// stored size, known before any of it is read.
inline constexpr std::chrono::milliseconds kCursorReadTimeLimit{2000};
inline constexpr std::size_t kCursorValueLimitBytes = std::size_t{8} << 20;

// <application data>/Cursor/User/globalStorage/state.vscdb (on Linux the XDG config
// home); none when the application-data folder is unknown.
std::optional<std::filesystem::path> cursor_state_db_path(const platform::KnownFolders& folders);

// A conversation's lifecycle as Cursor records it.
struct CursorComposerState {
  std::string status;                            // trimmed, ASCII lower-cased, never empty
  std::int64_t last_updated_at = 0;              // Unix milliseconds
  std::optional<std::string> latest_generation;  // trimmed, never empty when present
  bool operator==(const CursorComposerState&) const = default;
};

// The title in one stored conversation JSON: member "name", control characters removed
// (tab, LF, CR kept), first line only (a CR before the LF dropped), trimmed, placeholder
// names ("new chat", "untitled", "未命名", "未命名任务", "new conversation", ASCII case
// ignored) refused, then cut to 80 scalar values. None when nothing is left.
std::optional<std::string> composer_title_from_json(std::string_view stored);

// The lifecycle state in one stored conversation JSON: "status" a non-blank string,
// "lastUpdatedAt" a JSON integer within signed 64 bits, "latestChatGenerationUUID" kept
// when it is a non-blank string. None when status or time is missing or ill-typed.
std::optional<CursorComposerState> composer_state_from_json(std::string_view stored);

// Opens the database read-only (no create, no write, no mutex) with the busy timeout;
// no pragma is issued, so the journal mode stays as Cursor set it. Fails when the path
// is not a regular file (links followed; probed without blocking) without opening it.
Result<sqlite::Db> open_cursor_state_db(const std::filesystem::path& path);

// "value" of the first cursorDiskKV row whose key is `key`: its text, none without a
// row; a failing statement, a value stored as anything but text, one over
// kCursorValueLimitBytes and a read past kCursorReadTimeLimit are errors.
Result<std::optional<std::string>> query_cursor_disk_value(sqlite::Db& db, std::string_view key);
// "SELECT value FROM composerHeaders WHERE composerId = ?1", as above.
Result<std::optional<std::string>> query_cursor_composer_header(sqlite::Db& db, std::string_view composer_id);

// The whole of one pass over Cursor's database (all its reads, the waits on Cursor's
// locks included).
inline constexpr std::chrono::milliseconds kCursorRunTimeLimit{5000};

// One connection to Cursor's database for many reads (the lookups below), all within
// `run_limit` from its making: each read's statement time and lock wait are cut to what
// is left. Once a read runs out of time, or finds the database still locked by Cursor
// after the wait (SQLITE_BUSY), the database is asked nothing more: every later read is
// none.
class CursorStateReader {
 public:
  explicit CursorStateReader(const std::optional<std::filesystem::path>& db_path,
                             std::chrono::milliseconds run_limit = kCursorRunTimeLimit);
  std::optional<std::string> title(std::string_view composer_id);            // as read_cursor_composer_title
  std::optional<CursorComposerState> state(std::string_view composer_id);    // as read_cursor_composer_state
  bool timed_out() const { return timed_out_; }

 private:
  std::optional<std::string> value(std::string_view table, std::string_view key_column, std::string_view key);
  std::optional<sqlite::Db> db_;
  std::chrono::steady_clock::time_point due_;
  bool timed_out_ = false;
};

// The conversation title of `composer_id` from the database at `db_path`: the
// "composerData:<id>" row of cursorDiskKV first, then the composerHeaders row when the
// first gives no title for any reason. None on any failure; nothing is logged.
std::optional<std::string> read_cursor_composer_title(const std::optional<std::filesystem::path>& db_path,
                                                      std::string_view composer_id);
// The same with the path of `folders`.
std::optional<std::string> read_cursor_composer_title(const platform::KnownFolders& folders,
                                                      std::string_view composer_id);
// The lookup the hook inbox takes for Cursor's events (InboxContext::cursor_title):
// read_cursor_composer_title with the path of `folders`, which must outlive it.
std::function<std::optional<std::string>(const std::string&)> cursor_title_lookup(
    const platform::KnownFolders& folders);

// The lifecycle state of `composer_id` from its "composerData:<id>" row only. None on
// any failure; nothing is logged.
std::optional<CursorComposerState> read_cursor_composer_state(const std::optional<std::filesystem::path>& db_path,
                                                              std::string_view composer_id);

}  // namespace quillmoth::monitors
