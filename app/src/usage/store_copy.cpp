#include "usage/store_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/cache_dir_trust.h"
#include "tasks/task_reads.h"
#include "store/task_store.h"
#include "tasks/tasks.h"

namespace quillmoth {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUsageColumns =
    "id, source, external_event_id, session_id, model, occurred_at, local_date, input_tokens, "
    "cached_input_tokens, output_tokens, reasoning_tokens, total_tokens, collection_method, "
    "accuracy";

constexpr std::string_view kCopyEvent =
    "INSERT OR IGNORE INTO events (event_id, task_id, event_type, occurred_at, generation_id) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";
constexpr std::string_view kCopyIgnored =
    "INSERT OR IGNORE INTO usage_ignored_events (id, total_tokens, removed, repaired_at) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kPutMaintenance =
    "INSERT INTO usage_maintenance (key, value) VALUES (?1, ?2) "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value";

// Pages copied per step of a whole-file copy: 16 MB of the store's 16 KB pages, a few
// milliseconds of work between two reports.
constexpr int kPagesPerStep = 1024;
// Rows between two reports of a copy added to an existing store.
constexpr std::int64_t kRowsPerReport = 4096;

// The last rowid of each copied table in the snapshot: rows are added at the end of that
// order, so what a store gains after the copy lies above these.
struct Marks {
  std::int64_t events = 0;
  std::int64_t usage = 0;
  std::int64_t ignored = 0;
};

Result<std::int64_t> scalar(sqlite::Db& db, std::string_view sql, std::initializer_list<sqlite::Param> params = {}) {
  auto st = db.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all(params); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  auto v = st->optional_integer(0);
  if (!v) return std::unexpected(v.error());
  return v->value_or(0);
}

Result<Marks> read_marks(sqlite::Db& db) {
  Marks m;
  auto events = scalar(db, "SELECT MAX(rowid) FROM events");
  if (!events) return std::unexpected(events.error());
  auto usage = scalar(db, "SELECT MAX(rowid) FROM usage_records");
  if (!usage) return std::unexpected(usage.error());
  auto ignored = scalar(db, "SELECT MAX(rowid) FROM usage_ignored_events");
  if (!ignored) return std::unexpected(ignored.error());
  m.events = *events;
  m.usage = *usage;
  m.ignored = *ignored;
  return m;
}

std::string moved_from_value(const fs::path& source_file, const Marks& m) {
  return nlohmann::json{{"store", source_file.string()}, {"events", m.events}, {"usage", m.usage}, {"ignored", m.ignored}}
      .dump();
}

// A connection of its own to a store file, for reads: the application's connection (and
// the lock that serialises it) stays free while a copy reads. A file that is a link or
// another user's is refused as open_task_store refuses it.
Result<sqlite::Db> open_for_reading(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto refused = cache_file_refusal(file.string() + suffix)) return fail(ErrorKind::refused, *refused);
  }
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return fail(Error::from_errno(ENOENT, file.string() + ": "));
  auto db = sqlite::Db::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(db.error());
  sqlite3_extended_result_codes(db->handle(), 1);
  (void)db->set_busy_timeout(kTaskStoreBusyTimeoutMs);
  if (auto st = db->exec("PRAGMA query_only = ON"); !st) return std::unexpected(st.error());
  return db;
}

// Counts the rows of a copy added to a store and reports every kRowsPerReport of them.
struct RowCounter {
  std::int64_t done = 0;
  std::int64_t total = 0;
  const StoreCopyProgressFn* report = nullptr;
  void tick() {
    if (++done % kRowsPerReport == 0 && report && *report) (*report)({done, total, false});
  }
};

// Runs `select_sql` on the source and hands each row to `copy_row`; stops at the first error.
template <class F>
Status for_each_row(sqlite::Db& db, std::string_view select_sql, std::int64_t after, RowCounter& counter,
                    F&& copy_row) {
  auto st = db.prepare(select_sql);
  if (!st) return std::unexpected(st.error());
  if (select_sql.find("?1") != std::string_view::npos) {
    if (auto b = st->bind_all({after}); !b) return b;
  }
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return {};
    if (auto s = copy_row(*st); !s) return s;
    counter.tick();
  }
}

// Runs a cached insert on the target; only whether it failed matters here.
Status run_on_target(sqlite::Db& db, std::string_view sql, std::initializer_list<sqlite::Param> params) {
  if (auto r = db.run_cached(sql, params); !r) return std::unexpected(r.error());
  return {};
}

Status copy_tasks(sqlite::Db& from, TaskStore& to, RowCounter& counter) {
  const std::string sql =
      "SELECT " + std::string(kTaskColumns) + " FROM tasks ORDER BY updated_at ASC, id ASC";
  return for_each_row(from, sql, 0, counter, [&](const sqlite::Statement& row) -> Status {
    auto task = map_task_row(row);
    if (!task) return std::unexpected(task.error());
    return upsert_task(to, *task);
  });
}

Status copy_events(sqlite::Db& from, TaskStore& to, std::int64_t after, RowCounter& counter) {
  return for_each_row(
      from,
      "SELECT event_id, task_id, event_type, occurred_at, generation_id FROM events WHERE rowid > ?1 "
      "ORDER BY occurred_at ASC, event_id ASC",
      after, counter, [&](const sqlite::Statement& row) -> Status {
        auto event_id = row.text(0);
        if (!event_id) return std::unexpected(event_id.error());
        auto task_id = row.text(1);
        if (!task_id) return std::unexpected(task_id.error());
        auto type = row.text(2);
        if (!type) return std::unexpected(type.error());
        auto at = row.text(3);
        if (!at) return std::unexpected(at.error());
        auto generation = row.optional_text(4);
        if (!generation) return std::unexpected(generation.error());
        return run_on_target(to.db(), kCopyEvent, {*event_id, *task_id, *type, *at, *generation});
      });
}

// Without these rows a rescan in the new folder would count removed Codex replays again.
Status copy_ignored_usage(sqlite::Db& from, TaskStore& to, std::int64_t after, RowCounter& counter) {
  return for_each_row(
      from,
      "SELECT id, total_tokens, removed, repaired_at FROM usage_ignored_events WHERE rowid > ?1 ORDER BY id ASC",
      after, counter, [&](const sqlite::Statement& row) -> Status {
        auto id = row.text(0);
        if (!id) return std::unexpected(id.error());
        auto total = row.integer(1);
        if (!total) return std::unexpected(total.error());
        auto removed = row.integer(2);
        if (!removed) return std::unexpected(removed.error());
        auto at = row.text(3);
        if (!at) return std::unexpected(at.error());
        return run_on_target(to.db(), kCopyIgnored, {*id, *total, *removed, *at});
      });
}

Status copy_usage(sqlite::Db& from, TaskStore& to, std::int64_t after, RowCounter& counter) {
  const std::string sql = "SELECT " + std::string(kUsageColumns) +
                          " FROM usage_records WHERE rowid > ?1 ORDER BY occurred_at ASC, id ASC";
  return for_each_row(from, sql, after, counter, [&](const sqlite::Statement& row) -> Status {
    auto record = map_store_copy_row(row);
    if (!record) return std::unexpected(record.error());
    auto inserted = insert_usage_record(to, *record);
    if (!inserted) return std::unexpected(inserted.error());
    return {};
  });
}

// Every task, and the rows of the other tables above `after`, into `to` (whose caller
// holds the transaction), with the target's conflict rules.
Status copy_rows(sqlite::Db& from, TaskStore& to, const Marks& after, const StoreCopyProgressFn& progress) {
  RowCounter counter{.report = &progress};
  for (auto [table, mark] : {std::pair{"tasks", std::int64_t{0}}, std::pair{"events", after.events},
                             std::pair{"usage_ignored_events", after.ignored}, std::pair{"usage_records", after.usage}}) {
    auto rows = scalar(from, "SELECT COUNT(*) FROM " + std::string(table) + " WHERE rowid > ?1", {mark});
    if (!rows) return std::unexpected(rows.error());
    counter.total += *rows;
  }
  if (progress) progress({0, counter.total, false});
  if (auto s = copy_tasks(from, to, counter); !s) return s;
  if (auto s = copy_events(from, to, after.events, counter); !s) return s;
  // Before the usage rows, so the target's replay trigger already knows every removed id.
  if (auto s = copy_ignored_usage(from, to, after.ignored, counter); !s) return s;
  if (auto s = copy_usage(from, to, after.usage, counter); !s) return s;
  if (progress) progress({counter.done, counter.total, false});
  return {};
}

// Adds the snapshot to the store already at `target`, in one transaction.
Status add_to_existing(sqlite::Db& from, const fs::path& source_file, const fs::path& target, const Marks& marks,
                       const StoreCopyProgressFn& progress) {
  auto to = open_task_store(target);
  if (!to) return std::unexpected(to.error());
  auto tx = sqlite::Transaction::begin(to->db());
  if (!tx) return std::unexpected(tx.error());
  if (auto s = copy_rows(from, *to, Marks{}, progress); !s) return s;
  if (auto r = to->db().run(kPutMaintenance, {kMovedFromKey, moved_from_value(source_file, marks)}); !r) {
    return std::unexpected(r.error());
  }
  return tx->commit();
}

void remove_with_logs(const fs::path& file) {
  std::error_code ec;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(fs::path(file.string() + suffix), ec);
}

Status sync_path(const fs::path& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno, path.string() + ": "));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::from_errno(err, path.string() + ": "));
  return {};
}

// Gives `tmp` the name `target` unless a file took that name meanwhile (then false): a
// store that appeared there is added to instead of being replaced.
Result<bool> publish(const fs::path& tmp, const fs::path& target) {
  if (::link(tmp.c_str(), target.c_str()) == 0) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return true;
  }
  if (errno == EEXIST) return false;
  // A file system without hard links: the rename, after one more look.
  std::error_code ec;
  if (fs::exists(target, ec)) return false;
  fs::rename(tmp, target, ec);
  if (ec) return fail(Error::from_errno(ec.value(), target.string() + ": "));
  return true;
}

// The rows pass the same mapping as a row-by-row copy: an agent name outside the
// vocabulary is stored as unknown. The names in use are found by seeks in the index that
// leads with the source (a scan of every usage row would cost a third of the copy).
Status map_unknown_sources(sqlite::Db& db) {
  std::string last;
  while (true) {
    auto st = db.prepare("SELECT source FROM usage_records WHERE source > ?1 ORDER BY source LIMIT 1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all({last}); !b) return b;
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto source = st->text(0);
    if (!source) return std::unexpected(source.error());
    last = std::move(*source);
    if (task_source_text(task_source_or_unknown(last)) == last) continue;
    if (auto r = db.run("UPDATE OR IGNORE usage_records SET source = 'unknown' WHERE source = ?1", {last}); !r) {
      return std::unexpected(r.error());
    }
  }
  std::string known;
  for (TaskSource s : kAllTaskSources) known += (known.empty() ? "'" : ", '") + std::string(task_source_text(s)) + "'";
  const std::string tasks = "UPDATE tasks SET source = 'unknown' WHERE source NOT IN (" + known + ")";
  return db.exec(tasks.c_str());
}

// The snapshot's pages into `tmp`, then the copy's own bookkeeping, all flushed to disk.
Status write_whole_copy(sqlite::Db& from, const fs::path& source_file, const fs::path& tmp, const Marks& marks,
                        const StoreCopyProgressFn& progress) {
  auto to = sqlite::Db::open(tmp.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
  if (!to) return std::unexpected(to.error());
  sqlite3_extended_result_codes(to->handle(), 1);
  // Until it is renamed nothing takes this file for a store, so it needs no journal and no
  // sync per page: one flush at the end makes it durable before the rename.
  if (auto st = to->exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF"); !st) return st;
  sqlite3_backup* b = sqlite3_backup_init(to->handle(), "main", from.handle(), "main");
  if (!b) return fail(to->last_error());
  // Each step's pages are handed to the disk as they are written rather than all at the
  // end: hundreds of MB waiting in memory would make every other commit's sync on this
  // file system (the store's own hook events) wait for them, and the final flush long.
  const int writeback = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  int rc = SQLITE_OK;
  while (rc == SQLITE_OK) {
    rc = sqlite3_backup_step(b, kPagesPerStep);
    if (writeback >= 0) (void)::sync_file_range(writeback, 0, 0, SYNC_FILE_RANGE_WRITE);
    if (progress && (rc == SQLITE_OK || rc == SQLITE_DONE)) {
      const std::int64_t pages = sqlite3_backup_pagecount(b);
      const std::int64_t left = sqlite3_backup_remaining(b);
      progress({(pages - left) * kTaskStorePageBytes, pages * kTaskStorePageBytes, true});
    }
  }
  sqlite3_backup_finish(b);
  if (writeback >= 0) ::close(writeback);
  if (rc != SQLITE_DONE) return fail(to->last_error());
  if (auto st = map_unknown_sources(*to); !st) return st;
  // The safety copy that key names lies in the old folder; the new one makes its own.
  if (auto r = to->run("DELETE FROM usage_maintenance WHERE key = ?1", {kDedupBackupKey}); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = to->run(kPutMaintenance, {kMovedFromKey, moved_from_value(source_file, marks)}); !r) {
    return std::unexpected(r.error());
  }
  // The file says WAL (the copied header), so the writes above sit in the log: fold them
  // in, so that the file alone is the store.
  if (auto st = to->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !st) return st;
  *to = sqlite::Db();
  return sync_path(tmp, O_RDONLY);
}

}  // namespace

Result<UsageRecord> map_store_copy_row(const sqlite::Statement& row) {
  UsageRecord r;
  auto id = row.text(0);
  if (!id) return std::unexpected(id.error());
  r.id = std::move(*id);
  auto source = row.text(1);
  if (!source) return std::unexpected(source.error());
  r.source = task_source_or_unknown(*source);
  auto external = row.text(2);
  if (!external) return std::unexpected(external.error());
  r.external_event_id = std::move(*external);
  auto session = row.optional_text(3);
  if (!session) return std::unexpected(session.error());
  r.session_id = std::move(*session);
  auto model = row.optional_text(4);
  if (!model) return std::unexpected(model.error());
  r.model = std::move(*model);
  auto at = row.text(5);
  if (!at) return std::unexpected(at.error());
  r.occurred_at = std::move(*at);
  auto date = row.text(6);
  if (!date) return std::unexpected(date.error());
  r.local_date = std::move(*date);
  std::int64_t* counts[] = {&r.input_tokens, &r.cached_input_tokens, &r.output_tokens,
                            &r.reasoning_tokens, &r.total_tokens};
  for (int i = 0; i < 5; ++i) {
    auto v = row.integer(7 + i);
    if (!v) return std::unexpected(v.error());
    *counts[i] = *v;
  }
  auto method = row.text(12);
  if (!method) return std::unexpected(method.error());
  r.collection_method = std::move(*method);
  auto accuracy = row.text(13);
  if (!accuracy) return std::unexpected(accuracy.error());
  r.accuracy = std::move(*accuracy);
  return r;
}

Status copy_store_file_to_directory(const fs::path& source_file, const fs::path& target,
                                    const StoreCopyProgressFn& progress) {
  std::error_code ec;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec.value(), target.parent_path().string() + ": "));
  }
  auto from = open_for_reading(source_file);
  if (!from) return std::unexpected(from.error());
  // One read transaction for the whole copy: every page and row comes from one moment,
  // while the application goes on committing to the file (WAL lets it).
  auto snapshot = sqlite::Transaction::begin_read(*from);
  if (!snapshot) return std::unexpected(snapshot.error());
  auto marks = read_marks(*from);
  if (!marks) return std::unexpected(marks.error());

  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto refused = cache_file_refusal(target.string() + suffix)) return fail(ErrorKind::refused, *refused);
  }
  if (!fs::exists(target, ec)) {
    const fs::path tmp = target.string() + std::string(kMovingSuffix);
    // What a move cut short left under that name is never a store: start it again.
    remove_with_logs(tmp);
    Status written = write_whole_copy(*from, source_file, tmp, *marks, progress);
    if (!written) {
      remove_with_logs(tmp);
      return written;
    }
    // Logs of a store that once stood at the name belong to other content.
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(fs::path(target.string() + suffix), ec);
    auto published = publish(tmp, target);
    if (!published) {
      remove_with_logs(tmp);
      return std::unexpected(published.error());
    }
    if (*published) return sync_path(target.parent_path().empty() ? fs::path(".") : target.parent_path(), O_RDONLY | O_DIRECTORY);
    remove_with_logs(tmp);
  }
  return add_to_existing(*from, source_file, target, *marks, progress);
}

Status copy_store_to_directory(TaskStore& source, const fs::path& target) {
  const std::string name = source.db().file_name();
  if (name.empty()) return fail("the store has no file of its own");
  return copy_store_file_to_directory(name, target);
}

Result<std::optional<BroughtOver>> bring_over_since_move(TaskStore& store) {
  sqlite::Db& db = store.db();
  std::optional<std::string> value;
  {
    auto st = db.prepare("SELECT value FROM usage_maintenance WHERE key = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = st->bind_all({kMovedFromKey}); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<BroughtOver>();
    auto text = st->text(0);
    if (!text) return std::unexpected(text.error());
    value = std::move(*text);
  }
  auto drop_key = [&db]() -> Status {
    if (auto r = db.run("DELETE FROM usage_maintenance WHERE key = ?1", {kMovedFromKey}); !r) {
      return std::unexpected(r.error());
    }
    return {};
  };
  auto give_up = [&](Error why) -> Result<std::optional<BroughtOver>> {
    (void)drop_key();
    return std::unexpected(std::move(why));
  };

  const auto parsed = nlohmann::json::parse(*value, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("store") || !parsed["store"].is_string()) {
    return give_up(Error("unreadable " + std::string(kMovedFromKey) + " entry: " + *value));
  }
  BroughtOver out;
  out.from = parsed["store"].get<std::string>();
  Marks after;
  for (auto [key, mark] : {std::pair{"events", &after.events}, std::pair{"usage", &after.usage},
                           std::pair{"ignored", &after.ignored}}) {
    if (parsed.contains(key) && parsed[key].is_number_integer()) *mark = parsed[key].get<std::int64_t>();
  }
  std::error_code ec;
  const std::string own = db.file_name();
  if (!own.empty() && fs::equivalent(out.from, own, ec)) {
    if (auto s = drop_key(); !s) return std::unexpected(s.error());
    return std::optional<BroughtOver>();
  }
  auto from = open_for_reading(out.from);
  if (!from) return give_up(from.error());
  auto snapshot = sqlite::Transaction::begin_read(*from);
  if (!snapshot) return give_up(snapshot.error());
  Status copied;
  {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) return std::unexpected(tx.error());
    const int before = sqlite3_total_changes(db.handle());
    copied = copy_rows(*from, store, after, {});
    if (copied) {
      out.rows = sqlite3_total_changes(db.handle()) - before;
      copied = drop_key();
    }
    if (copied) copied = tx->commit();
  }  // a transaction not committed is rolled back here, before the key goes on its own
  if (!copied) return give_up(copied.error());
  return std::optional<BroughtOver>(std::move(out));
}

}  // namespace quillmoth
