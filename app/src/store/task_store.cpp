/*
 * Opens the SQLite task store and brings an older file up to date before a caller gets the
 * connection. open_task_store makes the folder, checks the database and its side files, sets page
 * size and WAL, runs the schema script, then the migrations: generation column, the index that
 * names it, and the time rewrites. These steps run on every open and find nothing to change in a
 * current file. The first error ends the open and is returned. open_task_store_reader adds a
 * second, query-only connection to the same file.
 */
#include "store/task_store.h"

#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/timestamps.h"
#include "base/cache_dir_trust.h"

namespace quillmoth {

// CREATE TABLE IF NOT EXISTS never adds a column to a table that is already there, so a new column
// here also needs a migration like add_generation_column. The index on generation_id stays out of
// the script because it would fail on an events table that still lacks the column. The trigger's
// RAISE(IGNORE) skips the row without an error, so the insert of an ignored id reports 0 changed
// rows.
const char* const kTaskStoreSchema = R"sql(
CREATE TABLE IF NOT EXISTS events (
  event_id TEXT PRIMARY KEY,
  task_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  occurred_at TEXT NOT NULL,
  generation_id TEXT
);
CREATE TABLE IF NOT EXISTS tasks (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT,
  status TEXT NOT NULL,
  started_at TEXT,
  updated_at TEXT NOT NULL,
  completed_at TEXT,
  unread INTEGER NOT NULL DEFAULT 0,
  action_label TEXT,
  action_deep_link TEXT
);
CREATE INDEX IF NOT EXISTS idx_tasks_updated ON tasks(updated_at DESC);
CREATE TABLE IF NOT EXISTS usage_records (
  id TEXT PRIMARY KEY,
  source TEXT NOT NULL,
  external_event_id TEXT NOT NULL,
  session_id TEXT,
  model TEXT,
  occurred_at TEXT NOT NULL,
  local_date TEXT NOT NULL,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  cached_input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  reasoning_tokens INTEGER NOT NULL DEFAULT 0,
  total_tokens INTEGER NOT NULL DEFAULT 0,
  collection_method TEXT NOT NULL,
  accuracy TEXT NOT NULL,
  UNIQUE(source, external_event_id)
);
CREATE INDEX IF NOT EXISTS idx_usage_calendar ON usage_records(local_date, source);
CREATE TABLE IF NOT EXISTS usage_ignored_events (
  id TEXT PRIMARY KEY,
  total_tokens INTEGER NOT NULL,
  removed INTEGER NOT NULL,
  repaired_at TEXT NOT NULL
);
CREATE TRIGGER IF NOT EXISTS reject_replayed_usage
BEFORE INSERT ON usage_records
WHEN NEW.source = 'codex' AND EXISTS (SELECT 1 FROM usage_ignored_events WHERE id = NEW.id)
BEGIN
  SELECT RAISE(IGNORE);
END;
CREATE TABLE IF NOT EXISTS usage_scan_checkpoints (
  path TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS usage_maintenance (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

namespace {

// SQLite has no "ADD COLUMN IF NOT EXISTS", and a second ALTER would fail on the duplicate name,
// so the column list is read first: table_info gives one row per column with the name in field 1.
// Events stored before the ALTER get NULL as their generation_id.
Status add_generation_column(sqlite::Db& db) {
  auto st = db.prepare("PRAGMA table_info(events)");
  if (!st) return std::unexpected(st.error());
  bool found = false;
  while (true) {
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto name = st->text(1);
    if (!name) return std::unexpected(name.error());
    if (*name == "generation_id") found = true;
  }
  if (found) return {};
  return db.exec("ALTER TABLE events ADD COLUMN generation_id TEXT");
}

// An absent time stays absent, so a NULL column compares equal to itself and is written back as
// NULL.
std::optional<std::string> normalized(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  return normalize_timestamp(*t);
}

Status renormalize_marvis_tasks(sqlite::Db& db) {
  struct Row {
    std::string id;
    std::optional<std::string> started, updated, completed;
  };
  // Rows are gathered first and the SELECT ends with its block, so no UPDATE changes the table, or
  // its index on updated_at, under an open cursor.
  std::vector<Row> rows;
  {
    auto st = db.prepare(
        "SELECT id, started_at, updated_at, completed_at FROM tasks WHERE source = 'marvis'");
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto r = st->step();
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
      auto id = st->text(0);
      auto started = st->optional_text(1);
      auto updated = st->text(2);
      auto completed = st->optional_text(3);
      if (!id) return std::unexpected(id.error());
      if (!started) return std::unexpected(started.error());
      if (!updated) return std::unexpected(updated.error());
      if (!completed) return std::unexpected(completed.error());
      rows.push_back({std::move(*id), std::move(*started), std::move(*updated), std::move(*completed)});
    }
  }
  for (const Row& row : rows) {
    auto started = normalized(row.started);
    auto updated = normalized(row.updated);
    auto completed = normalized(row.completed);
    // One differing time is enough to rewrite all three. Rows already in normal form are skipped,
    // which keeps a later open free of writes. Each UPDATE commits by itself, so after a failure
    // the next open passes over the finished rows and goes on with the rest.
    if (started == row.started && updated == row.updated && completed == row.completed) continue;
    auto done = db.run(
        "UPDATE tasks SET started_at = ?1, updated_at = ?2, completed_at = ?3 WHERE id = ?4",
        {started, updated, completed, row.id});
    if (!done) return std::unexpected(done.error());
  }
  return {};
}

}  // namespace

Status renormalize_marvis_timestamps(TaskStore& store, std::string_view select_sql,
                                     std::string_view update_sql) {
  sqlite::Db& db = store.db();
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = db.prepare(select_sql);
    if (!st) return std::unexpected(st.error());
    while (true) {
      auto r = st->step();
      if (!r) return std::unexpected(r.error());
      if (!*r) break;
      auto key = st->text(0);
      // Both callers select an occurred_at column, which is NOT NULL, so plain text() is enough
      // here, unlike the optional times of a task.
      auto time = st->text(1);
      if (!key) return std::unexpected(key.error());
      if (!time) return std::unexpected(time.error());
      rows.emplace_back(std::move(*key), std::move(*time));
    }
  }
  auto update = db.prepare(update_sql);
  if (!update) return std::unexpected(update.error());
  for (const auto& [key, time] : rows) {
    std::string next = normalize_timestamp(time);
    if (next == time) continue;
    // The one prepared UPDATE serves every row. SQLite rejects a bind on a statement that has been
    // stepped and not reset, so the reset after the step must stay.
    if (auto b = update->bind_all({next, key}); !b) return b;
    if (auto r = update->step(); !r) return std::unexpected(r.error());
    update->reset();
  }
  return {};
}

Result<TaskStore> open_task_store_reader(TaskStore& store) {
  const std::string name = store.db().file_name();
  if (name.empty()) return fail("the store has no file of its own");
  // Without SQLITE_OPEN_CREATE a file that has gone is an error, not a new empty database. A WAL
  // reader also uses the shared-memory file, which a read-write open permits; query_only below is
  // what makes SQLite refuse writes to the database.
  auto db = sqlite::Db::open(name, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(db.error());
  sqlite3_extended_result_codes(db->handle(), 1);
  (void)db->set_busy_timeout(kTaskStoreBusyTimeoutMs);
  if (auto st = db->exec("PRAGMA query_only = ON"); !st) return std::unexpected(st.error());
  return TaskStore(std::move(*db));
}

Result<TaskStore> open_task_store(const std::filesystem::path& path) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(Error::from_errno(ec));
  }
  // This comes before the open because SQLite reads an existing "-wal" as part of the database.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    if (auto refused = cache_file_refusal(path.string() + suffix)) return fail(ErrorKind::refused, *refused);
  }
  auto db = sqlite::Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE |
                                                 SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(db.error());
  sqlite3_extended_result_codes(db->handle(), 1);
  (void)db->set_busy_timeout(kTaskStoreBusyTimeoutMs);
  TaskStore store(std::move(*db));

  // Takes effect only in a file that has no pages yet, and must come before WAL mode.
  if (auto st = store.db().exec(fmt::format("PRAGMA page_size = {}", kTaskStorePageBytes).c_str()); !st)
    return std::unexpected(st.error());
  if (auto st = store.db().exec("PRAGMA journal_mode = WAL"); !st) return std::unexpected(st.error());
  // A store that has its tables runs the script as a row of no-ops, without taking the
  // write lock from another program; a new one gets its whole schema in one commit (one
  // flush to disk, not one per table) and never half of it.
  auto complete = store.db().exists("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'usage_maintenance'");
  if (!complete) return std::unexpected(complete.error());
  if (*complete) {
    if (auto st = store.db().exec(kTaskStoreSchema); !st) return std::unexpected(st.error());
  } else {
    // A return before commit() destroys tx, which rolls the script back.
    auto tx = sqlite::Transaction::begin(store.db());
    if (!tx) return std::unexpected(tx.error());
    if (auto st = store.db().exec(kTaskStoreSchema); !st) return std::unexpected(st.error());
    if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  }
  if (auto st = add_generation_column(store.db()); !st) return std::unexpected(st.error());
  // Must follow add_generation_column, since the index names that column. It is a partial index:
  // SQLite considers it only for a query whose WHERE implies the same GLOB condition, so queries
  // meant to use it repeat that text.
  if (auto st = store.db().exec(
          "CREATE INDEX IF NOT EXISTS idx_work_activity_generation "
          "ON events(task_id, generation_id, event_type) "
          "WHERE event_id GLOB 'codex-work-activity:*'");
      !st)
    return std::unexpected(st.error());
  if (auto st = renormalize_marvis_tasks(store.db()); !st) return std::unexpected(st.error());
  if (auto st = renormalize_marvis_timestamps(
          store, "SELECT event_id, occurred_at FROM events WHERE event_id LIKE 'marvis-monitor:%'",
          "UPDATE events SET occurred_at = ?1 WHERE event_id = ?2");
      !st)
    return std::unexpected(st.error());
  // Only occurred_at is rewritten; local_date keeps the calendar day the row was stored with.
  if (auto st = renormalize_marvis_timestamps(
          store, "SELECT id, occurred_at FROM usage_records WHERE source = 'marvis'",
          "UPDATE usage_records SET occurred_at = ?1 WHERE id = ?2");
      !st)
    return std::unexpected(st.error());
  return store;
}

}  // namespace quillmoth
