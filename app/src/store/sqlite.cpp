#include "store/sqlite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/util/private_folder.h"

#include <cerrno>

namespace quillmoth::sqlite {
namespace {

// The kind of SQLite result code `rc` (extended or primary), with the system's error
// number behind an I/O failure or a file that could not be opened.
ErrorKind kind_of_code(int rc, int system_errno) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return ErrorKind::busy;
    case SQLITE_FULL: return ErrorKind::no_space;
    case SQLITE_IOERR: return system_errno == ENOSPC || system_errno == EDQUOT ? ErrorKind::no_space : ErrorKind::io;
    case SQLITE_CANTOPEN:
      if (system_errno == ENOENT || system_errno == ENOTDIR) return ErrorKind::not_found;
      if (system_errno == EACCES || system_errno == EPERM) return ErrorKind::refused;
      return ErrorKind::io;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return ErrorKind::damaged;
    case SQLITE_PERM:
    case SQLITE_READONLY:
    case SQLITE_AUTH:
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH: return ErrorKind::refused;
    default: return ErrorKind::other;
  }
}

// The connection's last error. An I/O error that the system gives as ENOSPC (a flush, a
// truncation, a memory-mapped write) is a full disk as much as SQLITE_FULL is, and is
// reported as one so that callers can keep their work for a retry.
Error error_of(sqlite3* db) {
  const int rc = sqlite3_extended_errcode(db);
  const ErrorKind kind = kind_of_code(rc, sqlite3_system_errno(db));
  std::string msg = sqlite3_errmsg(db);
  if (kind == ErrorKind::no_space && (rc & 0xff) == SQLITE_IOERR) {
    const Error full = Error::from_errno(ENOSPC, fmt::format("{} ({}: ", sqlite3_errstr(SQLITE_FULL), msg));
    return fail(full, full.text() + ")").error();
  }
  return Error(std::move(msg), kind);
}

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    case SQLITE_BLOB: return "Blob";
  }
  return "Unknown";
}

// The stores hold prompt text, dictated text and account data: a file this process
// creates is 0600 whatever the umask, and one an older version left open to others is
// narrowed. SQLite gives its journal, WAL and shared-memory files the main file's
// mode, so fixing the main file (and any such file already there) covers them.
void make_store_file_private(const std::string& path, int flags) {
  if ((flags & SQLITE_OPEN_CREATE) == 0 || (flags & SQLITE_OPEN_MEMORY) != 0) return;
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return;
  // A link or a pipe at the name is left to SQLite as before: only a plain file of ours
  // is created or changed here.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
      (void)::fchmod(fd, st.st_mode & 0700);
    }
    ::close(fd);
  }
  for (const char* suffix : {"-wal", "-shm", "-journal"}) (void)narrow_file_to_owner(path + suffix);
}

}  // namespace

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = o.db_;
    stmt_ = o.stmt_;
    o.stmt_ = nullptr;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status Statement::bind(int index, const Param& p) {
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::nullptr_t>(p.value)) {
    rc = sqlite3_bind_null(stmt_, index);
  } else if (auto* i = std::get_if<std::int64_t>(&p.value)) {
    rc = sqlite3_bind_int64(stmt_, index, *i);
  } else if (auto* d = std::get_if<double>(&p.value)) {
    rc = sqlite3_bind_double(stmt_, index, *d);
  } else {
    const auto s = std::get<std::string_view>(p.value);
    rc = sqlite3_bind_text64(stmt_, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) return fail(error_of(db_));
  return {};
}

Status Statement::bind_all(std::initializer_list<Param> params) {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  int index = 1;
  for (const Param& p : params) {
    if (auto st = bind(index++, p); !st) return st;
  }
  return {};
}

Result<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error error = error_of(db_);
  sqlite3_reset(stmt_);
  return fail(std::move(error));
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::column_type(int i) const { return sqlite3_column_type(stmt_, i); }
std::string Statement::column_name(int i) const {
  const char* n = sqlite3_column_name(stmt_, i);
  return n ? n : "";
}

std::string Statement::type_error(int i) const {
  return fmt::format("Invalid column type {} at index: {}, name: {}",
                     storage_class_name(column_type(i)), i, column_name(i));
}

Result<std::string> Statement::text(int i) const {
  if (column_type(i) != SQLITE_TEXT) return fail(type_error(i));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
}

Result<std::optional<std::string>> Statement::optional_text(int i) const {
  if (column_type(i) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = text(i);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Statement::integer(int i) const {
  if (column_type(i) != SQLITE_INTEGER) return fail(type_error(i));
  return sqlite3_column_int64(stmt_, i);
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int i) const {
  if (column_type(i) == SQLITE_NULL) return std::optional<std::int64_t>{};
  auto v = integer(i);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::int64_t>(*v);
}

Result<std::string_view> Statement::blob(int i) const {
  if (column_type(i) != SQLITE_BLOB) return fail(type_error(i));
  const void* p = sqlite3_column_blob(stmt_, i);
  const int n = sqlite3_column_bytes(stmt_, i);
  if (!p) return std::string_view();
  return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

Db::Db(Db&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) { o.db_ = nullptr; }

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
  }
  return *this;
}

Db::~Db() { close(); }

void Db::close() {
  cache_.clear();  // statements must be finalised before the connection closes
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

// With SQLITE_OPEN_CREATE the file (when a plain file of this user) is owner-only: made
// 0600, or narrowed along with its journal, WAL and shared-memory files.
Result<Db> Db::open(const std::string& path, int flags) {
  make_store_file_private(path, flags);
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = raw ? error_of(raw) : Error(sqlite3_errstr(rc), kind_of_code(rc, 0));
    if (raw) sqlite3_close_v2(raw);
    return fail(std::move(error));
  }
  return Db(raw);
}

Status Db::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return fail(error_of(db_));
  return {};
}

Status Db::backup_from(Db& source) {
  sqlite3_backup* b = sqlite3_backup_init(db_, "main", source.db_, "main");
  int rc = SQLITE_ERROR;
  if (b) {
    rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
  }
  if (rc != SQLITE_DONE) return fail(error_of(db_));
  return {};
}

std::string Db::file_name() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name ? name : "";
}

Status Db::exec(const char* sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error error = error_of(db_);
    // sqlite3_exec's own text may carry more detail; the I/O text says what the disk did.
    if ((rc & 0xff) != SQLITE_IOERR && err) error = Error(err, kind_of_code(rc, sqlite3_system_errno(db_)));
    sqlite3_free(err);
    return fail(std::move(error));
  }
  return {};
}

Result<Statement> Db::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return fail(error_of(db_));
  }
  return Statement(db_, stmt);
}

Result<Statement*> Db::cached(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    it = cache_.emplace(std::string(sql), std::make_unique<Statement>(std::move(*st))).first;
  }
  Statement* s = it->second.get();
  sqlite3_reset(s->handle());
  sqlite3_clear_bindings(s->handle());
  return s;
}

Result<int> Db::run(std::string_view sql, std::initializer_list<Param> params) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
  while (true) {
    auto r = st->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  return changes();
}

namespace {

// Binds texts without SQLite copying them, for a statement that runs to its end while
// the caller's values live; the destructor resets it and clears the bindings, so no
// pointer to them outlasts the call. (Batches bind a dozen texts per row: the copies
// were a tenth of the cost of an insert.)
class BorrowedBindings {
 public:
  // `stmt` comes from Db::cached(), which has reset it and cleared its bindings already.
  BorrowedBindings(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~BorrowedBindings() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  BorrowedBindings(const BorrowedBindings&) = delete;
  BorrowedBindings& operator=(const BorrowedBindings&) = delete;

  Status bind(std::initializer_list<Param> params) {
    int index = 1;
    for (const Param& p : params) {
      int rc;
      if (const auto* s = std::get_if<std::string_view>(&p.value)) {
        rc = sqlite3_bind_text64(stmt_, index, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (const auto* i = std::get_if<std::int64_t>(&p.value)) {
        rc = sqlite3_bind_int64(stmt_, index, *i);
      } else if (const auto* d = std::get_if<double>(&p.value)) {
        rc = sqlite3_bind_double(stmt_, index, *d);
      } else {
        rc = sqlite3_bind_null(stmt_, index);
      }
      if (rc != SQLITE_OK) return fail(error_of(db_));
      ++index;
    }
    return {};
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

}  // namespace

Result<int> Db::run_cached(std::string_view sql, std::initializer_list<Param> params) {
  auto st = cached(sql);
  if (!st) return std::unexpected(st.error());
  BorrowedBindings bound(db_, (*st)->handle());
  if (auto b = bound.bind(params); !b) return std::unexpected(b.error());
  while (true) {
    auto r = (*st)->step();
    if (!r) return std::unexpected(r.error());
    if (!*r) break;
  }
  return changes();
}

Result<bool> Db::exists(std::string_view sql, std::initializer_list<Param> params) {
  auto st = cached(sql);
  if (!st) return std::unexpected(st.error());
  BorrowedBindings bound(db_, (*st)->handle());
  if (auto b = bound.bind(params); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  return *row;
}

Status Db::skip_checkpoint_on_close() {
  if (sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK) return fail(error_of(db_));
  return {};
}

int Db::changes() const { return sqlite3_changes(db_); }
Error Db::last_error() const { return error_of(db_); }

Result<Transaction> Transaction::begin(Db& db) {
  if (auto st = db.exec("BEGIN IMMEDIATE"); !st) return std::unexpected(st.error());
  return Transaction(&db);
}

Result<Transaction> Transaction::begin_read(Db& db) {
  if (auto st = db.exec("BEGIN DEFERRED"); !st) return std::unexpected(st.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ && !sqlite3_get_autocommit(db_->handle())) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  Db* db = db_;
  db_ = nullptr;
  if (auto st = db->exec("COMMIT"); !st) {
    if (!sqlite3_get_autocommit(db->handle())) (void)db->exec("ROLLBACK");
    return st;
  }
  return {};
}

}  // namespace quillmoth::sqlite
