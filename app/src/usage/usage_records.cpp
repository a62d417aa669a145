#include "usage/usage_records.h"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "store/sqlite.h"
#include "store/task_store.h"
#include "base/timestamps.h"
#include "base/util/result.h"
#include "base/util/uuid.h"

namespace quillmoth {

namespace {

// The antigravity-native form: method and accuracy are constants, and an id conflict
// updates only the same native row of the same session, and only when something differs.
constexpr std::string_view kInsertAntigravityNative = R"sql(
INSERT INTO usage_records (id, source, external_event_id, session_id, model, occurred_at,
  local_date, input_tokens, cached_input_tokens, output_tokens, reasoning_tokens,
  total_tokens, collection_method, accuracy)
VALUES (?1, 'antigravity', ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'antigravity-native', 'exact')
ON CONFLICT(id) DO UPDATE SET
  model = COALESCE(excluded.model, usage_records.model),
  occurred_at = excluded.occurred_at,
  local_date = excluded.local_date,
  input_tokens = excluded.input_tokens,
  cached_input_tokens = excluded.cached_input_tokens,
  output_tokens = excluded.output_tokens,
  reasoning_tokens = excluded.reasoning_tokens,
  total_tokens = excluded.total_tokens
WHERE usage_records.source = 'antigravity'
  AND usage_records.collection_method = 'antigravity-native'
  AND usage_records.session_id IS NOT NULL
  AND excluded.session_id IS NOT NULL
  AND usage_records.session_id = excluded.session_id
  AND ((excluded.model IS NOT NULL AND usage_records.model IS NOT excluded.model)
    OR usage_records.occurred_at <> excluded.occurred_at
    OR usage_records.local_date <> excluded.local_date
    OR usage_records.input_tokens <> excluded.input_tokens
    OR usage_records.cached_input_tokens <> excluded.cached_input_tokens
    OR usage_records.output_tokens <> excluded.output_tokens
    OR usage_records.reasoning_tokens <> excluded.reasoning_tokens
    OR usage_records.total_tokens <> excluded.total_tokens)
)sql";

// The generic form: an id conflict may only fill in a missing model.
#define QM_GENERIC_INSERT_HEAD_AFTER_VERB                                                      \
  " INTO usage_records (id, source, external_event_id, session_id, model, occurred_at,\n"      \
  "  local_date, input_tokens, cached_input_tokens, output_tokens, reasoning_tokens,\n"         \
  "  total_tokens, collection_method, accuracy)\n"
#define QM_GENERIC_INSERT_TAIL                                                               \
  "ON CONFLICT(id) DO UPDATE SET model = excluded.model\n"                                   \
  "WHERE (usage_records.model IS NULL OR usage_records.model = '')\n"                         \
  "  AND excluded.model IS NOT NULL AND excluded.model <> ''\n"
constexpr std::string_view kInsertGeneric =
    "INSERT" QM_GENERIC_INSERT_HEAD_AFTER_VERB "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)\n" QM_GENERIC_INSERT_TAIL;

// The generic form for several records at once, in one statement: SQLite inserts its rows
// one after the other, each conflict seeing the rows before it, so the rows come out as
// one statement per record leaves them, and the changes it counts are theirs added up. A
// batch's statement costs little more than one record's. A row that is refused fails its
// file, as it would have on its own; "OR FAIL" leaves the batch's rows before it in place
// rather than taking the statement back, since every caller takes back all of the file
// that failed (its transaction, or the savepoint around it). A statement that may take
// itself back has SQLite copy each page it is about to change into a statement journal
// first, which cost the writing a sixth of its time.
constexpr std::size_t kRecordsPerInsert = 32;

const std::string& generic_insert_text(std::size_t rows) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> all(kRecordsPerInsert + 1);
    for (std::size_t n = 1; n <= kRecordsPerInsert; ++n) {
      std::string& t = all[n];
      t = "INSERT OR FAIL" QM_GENERIC_INSERT_HEAD_AFTER_VERB "VALUES ";
      for (std::size_t r = 0; r < n; ++r) t += r == 0 ? "(?,?,?,?,?,?,?,?,?,?,?,?,?,?)" : ",(?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
      t += "\n" QM_GENERIC_INSERT_TAIL;
    }
    return all;
  }();
  return texts[rows];
}
#undef QM_GENERIC_INSERT_HEAD_AFTER_VERB
#undef QM_GENERIC_INSERT_TAIL

// Whether a replay's id is stored, and whether that row is the identical Codex rollout
// row (same id and counts): no row, or one row with 1 or 0.
constexpr std::string_view kStoredRolloutRow = R"sql(
SELECT source = 'codex' AND collection_method = 'codex-rollout'
  AND input_tokens = ?2 AND cached_input_tokens = ?3 AND output_tokens = ?4
  AND reasoning_tokens = ?5 AND total_tokens = ?6
FROM usage_records WHERE id = ?1
LIMIT 1
)sql";

constexpr std::string_view kMaintenanceKeyExists =
    "SELECT 1 FROM usage_maintenance WHERE key = ?1 LIMIT 1";
constexpr std::string_view kRecordIgnored =
    "INSERT OR IGNORE INTO usage_ignored_events (id, total_tokens, removed, repaired_at) "
    "VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kDeleteRecord = "DELETE FROM usage_records WHERE id = ?1";
constexpr std::string_view kStoreCheckpoint =
    "INSERT INTO usage_scan_checkpoints (path, fingerprint) VALUES (?1, ?2) "
    "ON CONFLICT(path) DO UPDATE SET fingerprint = excluded.fingerprint";
constexpr std::string_view kAnyIgnoredId = "SELECT 1 FROM usage_ignored_events LIMIT 1";
constexpr std::string_view kIgnoredCodexId = "SELECT 1 FROM usage_ignored_events WHERE id = ?1 LIMIT 1";
constexpr std::string_view kCheckpointMatches =
    "SELECT 1 FROM usage_scan_checkpoints WHERE path = ?1 AND fingerprint = ?2 LIMIT 1";

bool is_antigravity_native(const UsageRecord& r) {
  return r.source == TaskSource::antigravity && r.collection_method == "antigravity-native";
}

// The one-time safety copy before the first removal of stored rows.
Status make_safety_copy_once(sqlite::Db& db) {
  auto done = db.exists(kMaintenanceKeyExists, {kDedupBackupKey});
  if (!done) return std::unexpected(done.error());
  if (*done) return {};

  const std::string name = db.file_name();
  if (name.empty()) return {};  // a database without a file
  const std::filesystem::path db_path(name);
  if (!db_path.has_parent_path()) return fail("无法定位用量备份目录");
  const std::filesystem::path folder = db_path.parent_path() / kUsageBackupFolder;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(Error::from_errno(ec));

  const std::string copy_path =
      (folder / ("before-dedup-" + new_uuid_v4() + ".sqlite")).string();
  // The folder is the user's choice of cache directory: it goes in as a bound value.
  if (auto r = db.run("VACUUM INTO ?1", {copy_path}); !r) {
    return fail(r.error(), usage_backup_failed_message(r.error().text()));
  }
  if (auto r = db.run("INSERT INTO usage_maintenance (key, value) VALUES (?1, ?2)",
                      {kDedupBackupKey, copy_path});
      !r) {
    return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

std::string usage_backup_failed_message(std::string_view error) {
  return "用量备份失败，未清理历史数据：" + std::string(error);
}

Result<bool> insert_usage_record(TaskStore& store, const UsageRecord& r) {
  sqlite::Db& db = store.db();
  Result<int> changed = 0;
  if (is_antigravity_native(r)) {
    changed = db.run_cached(kInsertAntigravityNative,
                     {r.id, r.external_event_id, r.session_id, r.model, r.occurred_at, r.local_date,
                      r.input_tokens, r.cached_input_tokens, r.output_tokens, r.reasoning_tokens,
                      r.total_tokens});
    if (!changed) return std::unexpected(changed.error());
    return *changed > 0;
  }
  changed = db.run_cached(kInsertGeneric,
                   {r.id, task_source_text(r.source), r.external_event_id, r.session_id, r.model,
                    r.occurred_at, r.local_date, r.input_tokens, r.cached_input_tokens,
                    r.output_tokens, r.reasoning_tokens, r.total_tokens, r.collection_method,
                    r.accuracy});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

namespace usage_write {

// Inserts `rows` (generic records, at most kRecordsPerInsert) with one statement; gives the
// rows inserted or changed, as insert_usage_record would have counted them one by one.
Result<std::int64_t> insert_generic_records(sqlite::Db& db, std::span<const UsageRecord* const> rows) {
  auto st = db.cached(generic_insert_text(rows.size()));
  if (!st) return std::unexpected(st.error());
  sqlite3_stmt* stmt = (*st)->handle();
  // The texts are bound where they lie; no pointer to them outlasts the call.
  struct Unbind {
    sqlite3_stmt* stmt;
    ~Unbind() {
      sqlite3_reset(stmt);
      sqlite3_clear_bindings(stmt);
    }
  } unbind{stmt};
  int k = 0;
  bool bound = true;
  auto text = [&](std::string_view v) {
    bound = bound && sqlite3_bind_text64(stmt, ++k, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8) == SQLITE_OK;
  };
  auto optional_text = [&](const std::optional<std::string>& v) {
    if (v) text(*v);
    else bound = bound && sqlite3_bind_null(stmt, ++k) == SQLITE_OK;
  };
  auto number = [&](std::int64_t v) { bound = bound && sqlite3_bind_int64(stmt, ++k, v) == SQLITE_OK; };
  for (const UsageRecord* r : rows) {
    text(r->id);
    text(task_source_text(r->source));
    text(r->external_event_id);
    optional_text(r->session_id);
    optional_text(r->model);
    text(r->occurred_at);
    text(r->local_date);
    number(r->input_tokens);
    number(r->cached_input_tokens);
    number(r->output_tokens);
    number(r->reasoning_tokens);
    number(r->total_tokens);
    text(r->collection_method);
    text(r->accuracy);
  }
  if (!bound) return fail(sqlite3_errmsg(db.handle()));
  auto done = (*st)->step();
  if (!done) return std::unexpected(done.error());
  return static_cast<std::int64_t>(db.changes());
}

// Whether removing rows now would need the one-time safety copy first.
Result<bool> safety_copy_pending(sqlite::Db& db) {
  auto done = db.exists(kMaintenanceKeyExists, {kDedupBackupKey});
  if (!done) return std::unexpected(done.error());
  return !*done && !db.file_name().empty();
}

// The ignored ids within the range of one file's Codex record ids (its ids share their
// session's prefix, so the range holds little more than its own replays), read at once
// instead of looked up one record at a time; none when the range holds many more ids
// than the file has records, and each record is looked up as before.
using IgnoredIds = std::optional<std::set<std::string, std::less<>>>;

constexpr std::string_view kIgnoredIdsInRange =
    "SELECT id FROM usage_ignored_events WHERE id >= ?1 AND id <= ?2 ORDER BY id";

Result<IgnoredIds> read_ignored_ids(sqlite::Db& db, std::span<const UsageRecord> records) {
  const std::string* low = nullptr;
  const std::string* high = nullptr;
  for (const UsageRecord& r : records) {
    if (r.source != TaskSource::codex) continue;
    if (!low || r.id < *low) low = &r.id;
    if (!high || r.id > *high) high = &r.id;
  }
  std::set<std::string, std::less<>> ids;
  if (!low) return IgnoredIds(std::move(ids));
  auto st = db.cached(kIgnoredIdsInRange);
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all({*low, *high}); !b) return std::unexpected(b.error());
  const std::size_t most = 2 * records.size() + 16;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    if (ids.size() >= most) {
      (*st)->reset();
      return IgnoredIds();
    }
    auto id = (*st)->text(0);
    if (!id) {
      (*st)->reset();
      return std::unexpected(id.error());
    }
    ids.insert(std::move(*id));
  }
  (*st)->reset();
  return IgnoredIds(std::move(ids));
}

Result<bool> is_ignored(sqlite::Db& db, const IgnoredIds& read, const std::string& id) {
  if (read) return read->contains(id);
  return db.exists(kIgnoredCodexId, {id});
}

// What one transaction of usage writes learns once for all its files.
class WriteTransaction {
 public:
  // The time its replays are recorded under, read when the first of them comes (the
  // clock's text costs more than recording a replay).
  const std::string& time_text() {
    if (time_.empty()) time_ = now_rfc3339_ms();
    return time_;
  }

  // Whether no id is ignored at all: asked once, and no longer so once the transaction
  // records one. (Most stores have none, and each file's look at them is then spared.)
  Result<bool> no_ignored_ids(sqlite::Db& db) {
    if (!no_ignored_ids_) {
      auto any = db.exists(kAnyIgnoredId, {});
      if (!any) return std::unexpected(any.error());
      no_ignored_ids_ = !*any;
    }
    return *no_ignored_ids_;
  }
  void recorded_ignored_id() { no_ignored_ids_ = false; }

 private:
  std::string time_;
  std::optional<bool> no_ignored_ids_;
};

// Which replays of a file have a stored row, and which match it exactly.
struct StoredReplays {
  std::vector<bool> stored;
  std::vector<bool> identical;
  bool any_identical = false;
};

// Asked before any write of the file. (A replay whose id an earlier one of this file
// deleted finds the same treatment either way: its ignore entry exists already and there
// is nothing left to delete.)
Result<StoredReplays> ask_stored_replays(sqlite::Db& db, std::span<const UsageRecord> replayed) {
  StoredReplays out;
  out.identical.reserve(replayed.size());
  out.stored.reserve(replayed.size());
  for (const UsageRecord& r : replayed) {
    auto st = db.cached(kStoredRolloutRow);
    if (!st) return std::unexpected(st.error());
    if (auto b = (*st)->bind_all({r.id, r.input_tokens, r.cached_input_tokens, r.output_tokens, r.reasoning_tokens,
                                  r.total_tokens});
        !b)
      return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(row.error());
    bool same = false;
    if (*row) {
      auto v = (*st)->integer(0);
      if (!v) return std::unexpected(v.error());
      same = *v == 1;
    }
    (*st)->reset();
    out.stored.push_back(*row);
    out.identical.push_back(same);
    out.any_identical = out.any_identical || same;
  }
  return out;
}

// Records the replays' ids as never to be counted again and deletes the rows they stand
// for. Gives the rows deleted.
Result<std::int64_t> drop_replays(sqlite::Db& db, std::span<const UsageRecord> replayed, const StoredReplays& rows,
                                  WriteTransaction& tx) {
  std::int64_t count = 0;
  for (std::size_t i = 0; i < replayed.size(); ++i) {
    const UsageRecord& r = replayed[i];
    // A stored row that is not this very count is someone else's usage: keep it.
    if (rows.stored[i] && !rows.identical[i]) continue;
    if (auto rec = db.run_cached(kRecordIgnored, {r.id, r.total_tokens, rows.identical[i] ? 1 : 0, tx.time_text()});
        !rec) {
      return std::unexpected(rec.error());
    }
    tx.recorded_ignored_id();
    // No row was stored under the id when asked above, and this file has inserted none
    // since: nothing to delete.
    if (!rows.stored[i]) continue;
    auto deleted = db.run_cached(kDeleteRecord, {r.id});
    if (!deleted) return std::unexpected(deleted.error());
    count += *deleted;
  }
  return count;
}

// Inserts the file's records; with `lookup` an ignored Codex id is dropped here, as the
// trigger does for the other connections. Gives the rows that changed.
Result<std::int64_t> insert_file_records(TaskStore& store, std::span<const UsageRecord> records,
                                         IgnoredIdCheck check, WriteTransaction& tx) {
  sqlite::Db& db = store.db();
  IgnoredIds ignored_ids;
  if (check == IgnoredIdCheck::lookup) {
    auto none = tx.no_ignored_ids(db);
    if (!none) return std::unexpected(none.error());
    if (*none) {
      ignored_ids.emplace();
    } else {
      auto read = read_ignored_ids(db, records);
      if (!read) return std::unexpected(read.error());
      ignored_ids = std::move(*read);
    }
  }
  std::int64_t count = 0;
  // Generic records go in by the batch (insert_generic_records), the others one by one,
  // all in the file's order.
  std::vector<const UsageRecord*> batch;
  batch.reserve(std::min(records.size(), kRecordsPerInsert));
  auto flush = [&]() -> Status {
    if (batch.empty()) return {};
    auto changed = insert_generic_records(db, batch);
    batch.clear();
    if (!changed) return std::unexpected(changed.error());
    count += *changed;
    return {};
  };
  for (const UsageRecord& r : records) {
    if (check == IgnoredIdCheck::lookup && r.source == TaskSource::codex) {
      auto ignored = is_ignored(db, ignored_ids, r.id);
      if (!ignored) return std::unexpected(ignored.error());
      if (*ignored) continue;
    }
    if (!is_antigravity_native(r)) {
      batch.push_back(&r);
      if (batch.size() == kRecordsPerInsert) {
        if (auto f = flush(); !f) return std::unexpected(f.error());
      }
      continue;
    }
    if (auto f = flush(); !f) return std::unexpected(f.error());
    auto changed = insert_usage_record(store, r);
    if (!changed) return std::unexpected(changed.error());
    if (*changed) ++count;
  }
  if (auto f = flush(); !f) return std::unexpected(f.error());
  return count;
}

// One file's writes inside the open transaction. None when the file would remove a row
// before the safety copy exists (nothing of it is written then).
Result<std::optional<std::int64_t>> write_one_file(TaskStore& store, const UsageFileWrite& file,
                                                   IgnoredIdCheck check, WriteTransaction& tx) {
  sqlite::Db& db = store.db();
  auto rows = ask_stored_replays(db, file.replayed);
  if (!rows) return std::unexpected(rows.error());
  if (rows->any_identical) {
    auto pending = safety_copy_pending(db);
    if (!pending) return std::unexpected(pending.error());
    if (*pending) return std::optional<std::int64_t>();
  }
  auto dropped = drop_replays(db, file.replayed, *rows, tx);
  if (!dropped) return std::unexpected(dropped.error());
  auto inserted = insert_file_records(store, file.records, check, tx);
  if (!inserted) return std::unexpected(inserted.error());
  if (file.checkpoint) {
    if (auto c = db.run_cached(kStoreCheckpoint, {file.checkpoint->path, file.checkpoint->fingerprint}); !c) {
      return std::unexpected(c.error());
    }
  }
  return std::optional<std::int64_t>(*dropped + *inserted);
}

}  // namespace usage_write

namespace usage_write {

// Keeps SQLite's statement journal in memory while alive. Every insert of a usage record
// may fail half-way on its second unique index, so SQLite journals the pages each one
// touches; once that journal outgrows its memory allowance within a transaction it goes
// to a temporary file, and a large batch then costs several system calls per record.
// (Only for the batch: the store's other work keeps its sorts on disk when they grow.)
class MemoryTempStore {
 public:
  explicit MemoryTempStore(sqlite::Db& db) : db_(db) {
    if (auto st = db_.prepare("PRAGMA temp_store"); st && st->step().value_or(false)) {
      previous_ = st->integer(0).value_or(0);
    }
    (void)db_.exec("PRAGMA temp_store = MEMORY");
  }
  ~MemoryTempStore() {
    if (previous_ == 0) (void)db_.exec("PRAGMA temp_store = DEFAULT");
    else if (previous_ == 1) (void)db_.exec("PRAGMA temp_store = FILE");
  }

 private:
  sqlite::Db& db_;
  std::int64_t previous_ = 0;
};

// Keeps this connection's triggers off while alive, when asked to and they were on.
// Should they not go off, the trigger goes on doing its work: the same rows either way.
class TriggersOff {
 public:
  // (SQLite prepares the connection's kept statements again at their next use, after
  // either switch.)
  TriggersOff(sqlite::Db& db, IgnoredIdCheck& check) : db_(db) {
    if (check != IgnoredIdCheck::lookup) return;
    int before = 0;
    if (sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, -1, &before) != SQLITE_OK ||
        sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr) != SQLITE_OK) {
      check = IgnoredIdCheck::trigger;
      return;
    }
    restore_ = before != 0;
  }
  ~TriggersOff() {
    if (restore_) (void)sqlite3_db_config(db_.handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 1, nullptr);
  }
  TriggersOff(const TriggersOff&) = delete;
  TriggersOff& operator=(const TriggersOff&) = delete;

 private:
  sqlite::Db& db_;
  bool restore_ = false;
};

}  // namespace usage_write

// (Named rather than anonymous: UsageFilesWriter keeps some of them for a transaction.)
using namespace usage_write;

namespace usage_write {

// What write_usage_files knows of its files across its transactions.
struct UsageFilesRun {
  explicit UsageFilesRun(std::span<const UsageFileWrite> f)
      : files(f), results(f.size(), std::int64_t{0}), failed(f.size(), false), suspect(f.size(), false) {}
  std::span<const UsageFileWrite> files;
  std::vector<Result<std::int64_t>> results;
  std::vector<bool> failed;
  // Refused in a pass that was already to be rolled back: written again under a savepoint.
  std::vector<bool> suspect;

  // A fault of the connection: every file from `from` not failed already gives it.
  void stop_on(std::size_t from, const Error& fault) {
    for (std::size_t j = from; j < files.size(); ++j) {
      if (!failed[j]) results[j] = std::unexpected(fault);
    }
  }
};

// How one pass over the files, inside one transaction, ended.
struct UsageFilesPass {
  std::size_t end = 0;       // the first file the pass did not reach
  bool again = false;        // a file was refused: the pass is to be rolled back and done again
  bool copy_needed = false;  // the file at `end` waits for the safety copy
  std::optional<Error> fault;
};

// Writes the files from `next` on inside the open transaction (see write_usage_files).
UsageFilesPass write_usage_pass(TaskStore& store, UsageFilesRun& run, std::size_t next, IgnoredIdCheck check) {
  sqlite::Db& db = store.db();
  WriteTransaction written_together;
  UsageFilesPass pass;
  for (pass.end = next; pass.end < run.files.size(); ++pass.end) {
    const std::size_t i = pass.end;
    if (run.failed[i]) continue;
    const bool guarded = run.suspect[i] && !pass.again;
    if (guarded) {
      if (auto s = db.exec("SAVEPOINT usage_file"); !s) {
        pass.fault = s.error();
        break;
      }
    }
    auto written = write_one_file(store, run.files[i], check, written_together);
    if (guarded) {
      run.suspect[i] = false;
      const bool refused = !written && !sqlite::is_connection_fault(written.error());
      if (auto s = db.exec(refused ? "ROLLBACK TO usage_file; RELEASE usage_file" : "RELEASE usage_file"); !s) {
        pass.fault = s.error();
        break;
      }
      if (refused) {
        run.results[i] = std::unexpected(written.error());
        run.failed[i] = true;
        continue;  // skipped where it stands: the savepoint took back what it wrote
      }
    }
    if (written && *written) {
      run.results[i] = **written;
    } else if (written) {
      pass.copy_needed = true;  // this file waits for the copy and the next transaction
      break;
    } else if (sqlite::is_connection_fault(written.error())) {
      pass.fault = written.error();
      break;
    } else if (!pass.again) {
      run.results[i] = std::unexpected(written.error());
      run.failed[i] = true;
      pass.again = true;
    } else {
      run.suspect[i] = true;  // perhaps only for what the refused file left: tried again
    }
  }
  return pass;
}

}  // namespace usage_write

std::vector<Result<std::int64_t>> write_usage_files(TaskStore& store, std::span<const UsageFileWrite> files,
                                                    IgnoredIdCheck check) {
  sqlite::Db& db = store.db();
  MemoryTempStore memory_journal(db);
  TriggersOff triggers_off(db, check);
  // A file that fails is left out and the transaction is done again without it, exactly
  // as if it had failed on its own. (A savepoint per file would do the same without the
  // second pass, but makes SQLite copy every page it touches into a journal for every
  // file, where the second pass is rare.) After the first refusal the pass goes on to the
  // end of the group all the same, to find the other files that fail: the group is then
  // written once more, each of those inside a savepoint of its own, so that one that
  // fails again is skipped where it stands, leaving nothing, instead of the group being
  // written again for every refused file. A fault of the connection (a full disk, an
  // I/O error, a lock, a damaged store) is no file's: it ends the call, every file not
  // written yet giving it, instead of writing the others again only to meet it once more.
  UsageFilesRun run(files);
  std::size_t next = 0;
  while (next < files.size()) {
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) {
      run.stop_on(next, tx.error());
      break;
    }
    const UsageFilesPass pass = write_usage_pass(store, run, next, check);
    if (pass.fault) {
      run.stop_on(next, *pass.fault);  // rolled back as `tx` goes
      break;
    }
    if (pass.again) continue;  // rolled back as `tx` goes; the same files once more without it
    if (auto c = tx->commit(); !c) {
      if (sqlite::is_connection_fault(c.error())) {
        run.stop_on(next, c.error());
        break;
      }
      for (std::size_t j = next; j < pass.end; ++j) {
        if (!run.failed[j]) run.results[j] = std::unexpected(c.error());
      }
    }
    next = pass.end;
    if (pass.copy_needed) {
      // VACUUM INTO cannot run inside a transaction: it comes between two of them.
      if (auto copied = make_safety_copy_once(db); !copied) {
        run.results[next] = std::unexpected(copied.error());
        run.failed[next] = true;
        ++next;
      }
    }
  }
  return std::move(run.results);
}

struct UsageFilesWriter::Open {
  // The settings first and for as long as the transaction, as in write_usage_files.
  Open(sqlite::Db& db, IgnoredIdCheck& check) : memory_journal(db), triggers_off(db, check) {}
  MemoryTempStore memory_journal;
  TriggersOff triggers_off;
  std::optional<sqlite::Transaction> tx;  // rolled back first as this goes, should it be open still
  WriteTransaction written_together;
};

UsageFilesWriter::UsageFilesWriter(TaskStore& store, IgnoredIdCheck check, std::size_t group_files)
    : store_(store), check_(check) {
  files_.reserve(group_files);
  counts_.reserve(group_files);
}

UsageFilesWriter::~UsageFilesWriter() = default;

void UsageFilesWriter::add(UsageFileWrite file) {
  files_.push_back(std::move(file));
  if (whole_group_) return;
  if (!open_) {
    sqlite::Db& db = store_.db();
    IgnoredIdCheck check = check_;
    auto open = std::make_unique<Open>(db, check);
    auto tx = sqlite::Transaction::begin(db);
    if (!tx) {
      whole_group_ = true;
      return;
    }
    open->tx.emplace(std::move(*tx));
    open_ = std::move(open);
    check_now_ = check;
  }
  auto written = write_one_file(store_, files_.back(), check_now_, open_->written_together);
  if (written && *written) {
    counts_.push_back(**written);
    return;
  }
  // Anything else is write_usage_files' to sort out, from the start of the group.
  open_.reset();
  whole_group_ = true;
}

std::vector<Result<std::int64_t>> UsageFilesWriter::finish() {
  std::vector<Result<std::int64_t>> results;
  if (!whole_group_ && open_) {
    if (auto c = open_->tx->commit(); c) {
      results.assign(counts_.begin(), counts_.end());
    } else {
      // Not committed: rolled back as the transaction goes, and the group done again.
      whole_group_ = true;
    }
    open_.reset();
  }
  if (whole_group_) results = write_usage_files(store_, files_, check_);
  files_.clear();
  counts_.clear();
  whole_group_ = false;
  return results;
}

std::vector<Result<std::int64_t>> write_usage_files(TaskStore& store, std::span<const UsageFileWrite> files) {
  return write_usage_files(store, files, IgnoredIdCheck::trigger);
}

Result<std::int64_t> write_usage_batch(TaskStore& store, std::span<const UsageRecord> records,
                                       std::span<const UsageRecord> replayed,
                                       const std::optional<UsageCheckpoint>& checkpoint) {
  const UsageFileWrite file{records, replayed, checkpoint};
  return std::move(write_usage_files(store, std::span(&file, 1)).front());
}

Result<bool> checkpoint_matches(TaskStore& store, std::string_view path, std::string_view fingerprint) {
  return store.db().exists(kCheckpointMatches, {path, fingerprint});
}

}  // namespace quillmoth
