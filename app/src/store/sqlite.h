// A small RAII layer over SQLite for the store: one connection (`Db`), prepared
// statements with bound parameters only, errors as SQLite's own message text with the
// kind of its result code: busy and locked are `busy`, a full disk (SQLITE_FULL, or an
// I/O error the system gave as ENOSPC, reported under SQLite's full-disk text) is
// `no_space`, other I/O errors `io`, a damaged or foreign file `damaged`, a read-only
// file, a permission or a constraint `refused`, a missing file `not_found`.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/util/result.h"

namespace quillmoth::sqlite {

// One bound value. Texts are copied by SQLite at bind time, so temporaries are fine.
struct Param {
  std::variant<std::nullptr_t, std::int64_t, double, std::string_view> value;
  Param(std::nullptr_t) : value(nullptr) {}
  Param(std::int64_t v) : value(v) {}
  Param(int v) : value(static_cast<std::int64_t>(v)) {}
  Param(unsigned v) : value(static_cast<std::int64_t>(v)) {}
  Param(double v) : value(v) {}
  Param(bool v) : value(static_cast<std::int64_t>(v ? 1 : 0)) {}
  Param(std::string_view v) : value(v) {}
  Param(const char* v) : value(std::string_view(v)) {}
  Param(const std::string& v) : value(std::string_view(v)) {}
  // None binds NULL.
  Param(const std::optional<std::string>& v)
      : value(v ? Param(std::string_view(*v)).value : Param(nullptr).value) {}
};

class Db;

// A prepared statement. bind() then step() until it gives false; reset() to reuse.
// Columns are read while step() last gave true.
class Statement {
 public:
  Statement() = default;
  Statement(Statement&& o) noexcept : db_(o.db_), stmt_(o.stmt_) { o.stmt_ = nullptr; }
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binds parameter `index` (1-based).
  Status bind(int index, const Param& p);
  // Resets, clears old bindings and binds ?1, ?2 ... in order.
  Status bind_all(std::initializer_list<Param> params);
  // Steps once: true when a row is ready, false when done, or the failure (SQLite's
  // message with the kind of its result code).
  Result<bool> step();
  // Resets for another run (bindings stay until the next bind_all).
  void reset();

  int column_count() const;
  // SQLite's storage class of a column of the current row (SQLITE_TEXT, SQLITE_NULL...).
  int column_type(int i) const;
  std::string column_name(int i) const;

  // Typed reads that refuse another storage class; the error names the column, as in
  // "Invalid column type Null at index: 0, name: id".
  Result<std::string> text(int i) const;
  Result<std::optional<std::string>> optional_text(int i) const;
  Result<std::int64_t> integer(int i) const;
  Result<std::optional<std::int64_t>> optional_integer(int i) const;
  // The bytes of a BLOB column (empty for a zero-length blob); the view stays valid until
  // the next step(), reset() or read of this column.
  Result<std::string_view> blob(int i) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Db;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  std::string type_error(int i) const;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One connection. Not safe for two threads at once (opened without SQLite's mutex);
// the owner serialises every use.
class Db {
 public:
  Db() = default;
  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;
  ~Db();

  // Opens `path` with sqlite3_open_v2 `flags`; the error is SQLite's message with the kind
  // of its result code (a missing or unreachable file is `not_found` or `refused`).
  static Result<Db> open(const std::string& path, int flags);

  // How long a statement waits for another connection's lock before it fails with
  // "database is locked" (kind `busy`); the error is SQLite's message with its kind.
  Status set_busy_timeout(int milliseconds);

  // Copies the whole main database of `source` over this connection's main database
  // (SQLite's online backup, in one step); the error is this connection's message with
  // the kind of its result code.
  Status backup_from(Db& source);

  // The file of the main database, or "" for one held in memory or a temporary one.
  std::string file_name() const;

  // Runs a batch of statements that take no parameters (schema scripts, BEGIN/COMMIT).
  Status exec(const char* sql);
  // Prepares one statement.
  Result<Statement> prepare(std::string_view sql);
  // A statement prepared once per connection and kept: reset, bindings cleared. The
  // pointer stays valid while the Db lives; do not use the same text re-entrantly.
  Result<Statement*> cached(std::string_view sql);
  // Prepares, binds, runs to the end; gives the number of rows changed.
  Result<int> run(std::string_view sql, std::initializer_list<Param> params = {});
  // The same with the statement kept in the per-connection cache (for statements run
  // once per row of a batch); the statement is reset afterwards.
  Result<int> run_cached(std::string_view sql, std::initializer_list<Param> params = {});
  // Runs a cached query and tells whether it gave at least one row; reset afterwards.
  Result<bool> exists(std::string_view sql, std::initializer_list<Param> params = {});

  int changes() const;
  Error last_error() const;
  // In WAL mode: the last connection to close leaves the log for a later checkpoint
  // instead of checkpointing (and syncing) on close; for stores opened once per command.
  Status skip_checkpoint_on_close();
  sqlite3* handle() const { return db_; }

 private:
  explicit Db(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> cache_;
};

// A transaction that may write. It begins with "BEGIN IMMEDIATE": the write lock is
// taken at once, waiting up to the connection's busy timeout while another connection
// writes. (A deferred transaction that reads first fails its upgrade to a write at once
// with "database is locked" when another connection wrote meanwhile, without waiting.)
// commit() ends it; when the commit fails it is rolled back and the commit's message is
// returned. Dropped without a commit, it rolls back.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db);
  // A read that must see one snapshot across several statements (e.g. of another
  // program's database opened read-only): "BEGIN DEFERRED", never used to write.
  static Result<Transaction> begin_read(Db& db);
  Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

// Whether an error is the connection's or its database file's rather than one statement's:
// a lock held elsewhere, an I/O error, a full disk, a damaged database. Every statement
// after it would meet it too, so work that stops at it loses nothing by stopping.
inline bool is_connection_fault(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::busy:
    case ErrorKind::io:
    case ErrorKind::no_space:
    case ErrorKind::damaged: return true;
    default: return false;
  }
}

}  // namespace quillmoth::sqlite
