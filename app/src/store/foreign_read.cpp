/*
 * Reads files and databases that belong to other programs without blocking on them or loading
 * oversized values. A probe of the file decides whether and how open_foreign_handle() opens it,
 * StatementDeadline limits how long statements on a connection may run, and read_capped_text()
 * fetches one text value after checking its size. Failures of that read carry flags that tell an
 * interrupted or busy database from other errors.
 */
#include "store/foreign_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quillmoth::sqlite {
namespace fs = std::filesystem;
namespace {

// A non-zero answer makes SQLite abort the running statement with SQLITE_INTERRUPT, which
// failure() then reports as such.
int past_due(void* deadline) { return static_cast<const StatementDeadline*>(deadline)->passed() ? 1 : 0; }

// Finalizes its statement however the read ends.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

std::unexpected<CappedReadFailure> failure(sqlite3* db, std::string message) {
  // The low byte is the primary code, so extended codes match too: SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 0xff is 5, SQLITE_BUSY.
  const int code = sqlite3_errcode(db) & 0xff;
  return std::unexpected(
      CappedReadFailure{std::move(message), code == SQLITE_INTERRUPT, code == SQLITE_BUSY || code == SQLITE_LOCKED});
}

std::unexpected<CappedReadFailure> sqlite_failure(sqlite3* db) { return failure(db, sqlite3_errmsg(db)); }

}  // namespace

std::optional<ForeignFileProbe> probe_foreign_file(const fs::path& path) {
  // Without O_NONBLOCK the open of a FIFO waits for a writer that may never come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<ForeignFileProbe> out;
  // The check is made on the open descriptor, so the file judged is the one whose header is read,
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    unsigned char header[20] = {};
    ssize_t n = 0;
    do n = ::pread(fd, header, sizeof header, 0);
    while (n < 0 && errno == EINTR);
    // Bytes 18 and 19 of a SQLite header are the write and read format versions, where 2 means
    // write-ahead logging. A file shorter than 20 bytes still counts as a regular file, only
    // without that mark.
    out = ForeignFileProbe{n == static_cast<ssize_t>(sizeof header) && header[18] == 2 && header[19] == 2};
  }
  ::close(fd);
  return out;
}

bool foreign_file_reads_as_immutable(const fs::path& path) {
  auto probe = probe_foreign_file(path);
  struct stat st {};
  // Only ENOENT proves that there is no log. Any other error leaves the question open and the
  // answer is no. lstat() also counts a dangling link named "-wal" as present.
  return probe && probe->wal_header && ::lstat((path.string() + "-wal").c_str(), &st) != 0 && errno == ENOENT;
}

std::string file_uri(const fs::path& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII text: byte
  // 0xC3 becomes "%C3".
  for (unsigned char c : path.string()) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || c == '/';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The caller owns the returned handle and must close it. On failure the result is null and
// `error`, if given, holds the reason; a missing file is reported as not regular.
sqlite3* open_foreign_handle(const fs::path& path, int busy_timeout_ms, std::string* error) {
  auto probe = probe_foreign_file(path);
  if (!probe) {
    if (error) *error = "not a regular file: " + path.string();
    return nullptr;
  }
  const bool immutable = foreign_file_reads_as_immutable(path);
  const std::string name = immutable ? file_uri(path) + "?immutable=1" : path.string();
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | (immutable ? SQLITE_OPEN_URI : 0);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(name.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails. Its message is copied before the
    // close that frees it, and closing null does nothing.
    if (error) *error = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, busy_timeout_ms);
  return db;
}

// SQLite keeps a pointer to this object, so it must stay at its address and be destroyed before
// the connection is closed. A connection has one progress handler: this one replaces any set
// earlier, and the destructor leaves none.
StatementDeadline::StatementDeadline(sqlite3* db, std::chrono::milliseconds limit)
    : db_(db), due_(std::chrono::steady_clock::now() + limit) {
  // Asked every thousand virtual-machine steps: far below a millisecond apart.
  sqlite3_progress_handler(db_, 1000, &past_due, this);
}

StatementDeadline::~StatementDeadline() { sqlite3_progress_handler(db_, 0, nullptr, nullptr); }

// Gives an empty optional when no row has the key, and a failure when the value is not text or
// exceeds `max_bytes`; a value of exactly that size is read. Table and column names go into the
// SQL as they stand and also to sqlite3_blob_open(), so they must be plain identifiers that suit
// both. The table must be in the main database and have row ids. If several rows match, the first
// one found is used.
std::expected<std::optional<std::string>, CappedReadFailure> read_capped_text(
    sqlite3* db, std::string_view table, std::string_view key_column, std::string_view value_column,
    std::string_view key, std::size_t max_bytes) {
  const std::string t(table), k(key_column), v(value_column);
  // typeof() and the row id need none of the value's bytes; length() of text would read
  // them all.
  Statement find;
  const std::string find_sql = "SELECT rowid, typeof(" + v + ") FROM " + t + " WHERE " + k + " = ?1";
  if (sqlite3_prepare_v2(db, find_sql.c_str(), -1, &find.stmt, nullptr) != SQLITE_OK) return sqlite_failure(db);
  if (sqlite3_bind_text(find.stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    return sqlite_failure(db);
  }
  const int found = sqlite3_step(find.stmt);
  if (found == SQLITE_DONE) return std::optional<std::string>();
  if (found != SQLITE_ROW) return sqlite_failure(db);
  // `find` stays open to the end: its read transaction holds one snapshot for all three.
  const sqlite3_int64 rowid = sqlite3_column_int64(find.stmt, 0);
  const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(find.stmt, 1));
  if (!type || std::strcmp(type, "text") != 0) return failure(db, "value is not text");

  sqlite3_blob* blob = nullptr;
  // Opening the value as a blob gives its stored size without reading its content.
  if (sqlite3_blob_open(db, "main", t.c_str(), v.c_str(), rowid, 0, &blob) != SQLITE_OK) {
    // The error is taken before the close, which is another call on the connection and could
    // change it.
    auto out = sqlite_failure(db);
    sqlite3_blob_close(blob);
    return out;
  }
  const auto bytes = static_cast<std::size_t>(sqlite3_blob_bytes(blob));
  sqlite3_blob_close(blob);
  if (bytes > max_bytes) return failure(db, "value larger than " + std::to_string(max_bytes) + " bytes");

  Statement read;
  const std::string read_sql = "SELECT " + v + " FROM " + t + " WHERE rowid = ?1";
  if (sqlite3_prepare_v2(db, read_sql.c_str(), -1, &read.stmt, nullptr) != SQLITE_OK) return sqlite_failure(db);
  if (sqlite3_bind_int64(read.stmt, 1, rowid) != SQLITE_OK) return sqlite_failure(db);
  const int row = sqlite3_step(read.stmt);
  if (row == SQLITE_DONE) return std::optional<std::string>();
  if (row != SQLITE_ROW) return sqlite_failure(db);
  if (sqlite3_column_type(read.stmt, 0) != SQLITE_TEXT) return failure(db, "value is not text");
  // The text is fetched before its size, because sqlite3_column_bytes() then counts the UTF-8 form
  // just returned. Passing that size on keeps any zero bytes inside the value.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(read.stmt, 0));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(read.stmt, 0));
  return std::optional<std::string>(std::string(text ? text : "", size));
}

}  // namespace quillmoth::sqlite
