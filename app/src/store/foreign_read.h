// Bounded reads of a SQLite database that another program owns, on SQLite's own
// interface so the bridge reads by the same rules: the path must be a regular file
// (probed without blocking, so a FIFO planted there holds nothing up), the connection is
// read-only and immutable where foreign_db.h says so, a deadline ends a statement that
// runs too long (a view over an endless query), and a value's size is known before a
// byte of it is read.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoth::sqlite {

// What a probe of a database path found: none when it cannot be opened or is no
// regular file (links followed).
struct ForeignFileProbe {
  bool wal_header = false;  // the header names write-ahead logging
};
std::optional<ForeignFileProbe> probe_foreign_file(const std::filesystem::path& path);

// Whether `path` is a regular file whose header names write-ahead logging and no
// "-wal" file is beside it: it is then read as it stands ("immutable").
bool foreign_file_reads_as_immutable(const std::filesystem::path& path);

// A file: URI of the path (RFC 3986 unreserved characters and "/" kept, the rest
// escaped).
std::string file_uri(const std::filesystem::path& path);

// Opens `path` read-only without SQLite's mutex (immutable by the rule above) with the
// busy timeout; none, with the reason in `error` when given, for a path that is no
// regular file or a failed open. The caller closes the handle.
sqlite3* open_foreign_handle(const std::filesystem::path& path, int busy_timeout_ms, std::string* error = nullptr);

// While alive, ends every statement of `db` still running `limit` after it was made
// (SQLITE_INTERRUPT). One per connection at a time.
class StatementDeadline {
 public:
  StatementDeadline(sqlite3* db, std::chrono::milliseconds limit);
  ~StatementDeadline();
  StatementDeadline(const StatementDeadline&) = delete;
  StatementDeadline& operator=(const StatementDeadline&) = delete;
  bool passed() const { return std::chrono::steady_clock::now() >= due_; }

 private:
  sqlite3* db_;
  std::chrono::steady_clock::time_point due_;
};

struct CappedReadFailure {
  std::string message;
  bool timed_out = false;  // a StatementDeadline of the connection had passed
  bool busy = false;       // the owner still held its lock when the busy timeout ran out
};

// The text in `value_column` of the first row of `table` whose `key_column` is `key`;
// none without a row. A value stored as anything but text, or longer than `max_bytes`
// (its length taken from the row's header, not by reading it), is a failure. `table`
// and the columns are names of the caller's own, not input.
std::expected<std::optional<std::string>, CappedReadFailure> read_capped_text(
    sqlite3* db, std::string_view table, std::string_view key_column, std::string_view value_column,
    std::string_view key, std::size_t max_bytes);

}  // namespace quillmoth::sqlite
