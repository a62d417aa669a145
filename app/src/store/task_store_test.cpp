#include "store/task_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "test_env.h"
#include "base/timestamps.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
using quillmoth::testing::test_root;

// Leaves out names that begin with "sqlite_", such as the automatic indexes SQLite makes for
// PRIMARY KEY and UNIQUE, so the expected sets hold just the names the schema gives.
std::set<std::string> names_of(sqlite::Db& db, const char* type) {
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%'");
  EXPECT_TRUE(st);
  EXPECT_TRUE(st->bind_all({type}));
  std::set<std::string> out;
  while (*st->step()) out.insert(*st->text(0));
  return out;
}

// Returns the first column of the first row and expects that row to exist. NULL comes back as
// "<null>", so callers can compare it like any other text; a column that is not text is cast in
// the query.
std::string one_text(sqlite::Db& db, std::string_view sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st) << st.error();
  auto row = st->step();
  EXPECT_TRUE(row && *row);
  auto t = st->optional_text(0);
  return t && *t ? **t : "<null>";
}

// Two folder levels are missing, so the open has to create both. sqlite3_total_changes counts
// inserted, updated and deleted rows but not CREATE statements, so 0 after the open means the
// migrations rewrote nothing.
TEST(OpenTaskStore, CreatesFoldersSchemaAndWal) {
  const fs::path path = test_root() / "a" / "b" / "tasks.sqlite";
  auto store = open_task_store(path);
  ASSERT_TRUE(store) << store.error();
  EXPECT_TRUE(fs::exists(path));
  sqlite::Db& db = store->db();
  EXPECT_EQ(names_of(db, "table"),
            (std::set<std::string>{"events", "tasks", "usage_records", "usage_ignored_events",
                                   "usage_scan_checkpoints", "usage_maintenance"}));
  EXPECT_EQ(names_of(db, "index"),
            (std::set<std::string>{"idx_tasks_updated", "idx_usage_calendar",
                                   "idx_work_activity_generation"}));
  EXPECT_EQ(names_of(db, "trigger"), (std::set<std::string>{"reject_replayed_usage"}));
  EXPECT_EQ(one_text(db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(one_text(db, "SELECT CAST(page_size AS TEXT) FROM pragma_page_size"), std::to_string(kTaskStorePageBytes));
  // A fresh file has the generation column from the start and nothing was written.
  EXPECT_EQ(sqlite3_total_changes(db.handle()), 0);
  // SQLite stores an index's SQL without "IF NOT EXISTS", hence the expected text differs from the
  // statement that was run.
  EXPECT_EQ(one_text(db, "SELECT sql FROM sqlite_master WHERE name = 'idx_work_activity_generation'"),
            "CREATE INDEX idx_work_activity_generation ON events(task_id, generation_id, event_type) "
            "WHERE event_id GLOB 'codex-work-activity:*'");
}

// A regular file stands where a folder is needed, so create_directories fails with "not a
// directory" before SQLite is reached. The expected text comes from the same error code, which
// avoids spelling out the system's wording.
TEST(OpenTaskStore, ReportsTheSystemMessageWhenTheFolderCannotBeMade) {
  const fs::path blocker = test_root() / "file";
  quillmoth::testing::write_file(blocker, "x");
  auto store = open_task_store(blocker / "sub" / "tasks.sqlite");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), std::make_error_code(std::errc::not_a_directory).message());
}

TEST(OpenTaskStore, AddsTheGenerationColumnToAnOldFile) {
  const fs::path path = test_root() / "tasks.sqlite";
  {
    // Builds the events table with four columns and no generation_id. The connection closes with
    // the block, so the later switch to WAL does not meet a second connection.
    auto db = sqlite::Db::open(path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE events (event_id TEXT PRIMARY KEY, task_id TEXT NOT NULL, "
        "event_type TEXT NOT NULL, occurred_at TEXT NOT NULL);"
        "INSERT INTO events VALUES ('e1', 't1', 'task.started', '2025-01-01T00:00:00.000Z');"));
  }
  auto store = open_task_store(path);
  ASSERT_TRUE(store) << store.error();
  EXPECT_EQ(one_text(store->db(), "SELECT generation_id FROM events WHERE event_id = 'e1'"), "<null>");
  EXPECT_EQ(names_of(store->db(), "index").count("idx_work_activity_generation"), 1u);
  // Its pages stay as they were made (SQLite's default then).
  EXPECT_EQ(one_text(store->db(), "SELECT CAST(page_size AS TEXT) FROM pragma_page_size"), "4096");
}

// Only marvis rows may change. In this zone, UTC+8, 13:06:07 becomes 05:06:07Z and 12:00:00
// becomes 04:00:00Z; u1 carries its own +08:00 and ends at the same instant. Text that is no time
// is merely trimmed, and a NULL stays NULL. The cursor and zcode rows hold the same local form and
// must come back untouched.
TEST(OpenTaskStore, RenormalisesMarvisTimesOnlyAndReopenWritesNothing) {
  ASSERT_TRUE(set_local_time_zone("Asia/Shanghai"));
  const fs::path path = test_root() / "tasks.sqlite";
  {
    auto store = open_task_store(path);
    ASSERT_TRUE(store);
    // The first open ran on an empty store, so these rows are still in their raw form when the
    // second open migrates them.
    ASSERT_TRUE(store->db().exec(
        "INSERT INTO tasks (id, source, title, status, started_at, updated_at, completed_at) VALUES"
        " ('m1', 'marvis', 't', 'running', NULL, '2025-03-04 13:06:07', NULL),"
        " ('m2', 'marvis', 't', 'completed', '2025-03-04 12:00:00', '2025-03-04T05:06:07.000Z',"
        "  ' not a time '),"
        " ('c1', 'cursor', 't', 'running', NULL, '2025-03-04 13:06:07', NULL);"
        "INSERT INTO events VALUES"
        " ('marvis-monitor:1', 'm1', 'task.started', '2025-03-04 13:06:07', NULL),"
        " ('cursor-state:1', 'c1', 'task.started', '2025-03-04 13:06:07', NULL);"
        "INSERT INTO usage_records (id, source, external_event_id, occurred_at, local_date,"
        " collection_method, accuracy) VALUES"
        " ('u1', 'marvis', 'x1', '2025-03-04T13:06:07+08:00', '2025-03-04', 'm', 'exact'),"
        " ('u2', 'zcode', 'x2', '2025-03-04 13:06:07', '2025-03-04', 'm', 'exact');"));
  }
  auto store = open_task_store(path);
  ASSERT_TRUE(store);
  sqlite::Db& db = store->db();
  EXPECT_EQ(one_text(db, "SELECT updated_at FROM tasks WHERE id = 'm1'"), "2025-03-04T05:06:07.000Z");
  EXPECT_EQ(one_text(db, "SELECT started_at FROM tasks WHERE id = 'm1'"), "<null>");
  EXPECT_EQ(one_text(db, "SELECT started_at FROM tasks WHERE id = 'm2'"), "2025-03-04T04:00:00.000Z");
  EXPECT_EQ(one_text(db, "SELECT completed_at FROM tasks WHERE id = 'm2'"), "not a time");
  EXPECT_EQ(one_text(db, "SELECT updated_at FROM tasks WHERE id = 'c1'"), "2025-03-04 13:06:07");
  EXPECT_EQ(one_text(db, "SELECT occurred_at FROM events WHERE event_id = 'marvis-monitor:1'"),
            "2025-03-04T05:06:07.000Z");
  EXPECT_EQ(one_text(db, "SELECT occurred_at FROM events WHERE event_id = 'cursor-state:1'"),
            "2025-03-04 13:06:07");
  EXPECT_EQ(one_text(db, "SELECT occurred_at FROM usage_records WHERE id = 'u1'"),
            "2025-03-04T05:06:07.000Z");
  EXPECT_EQ(one_text(db, "SELECT occurred_at FROM usage_records WHERE id = 'u2'"),
            "2025-03-04 13:06:07");
  // The change count belongs to one connection, so 0 here shows that this open found each time
  // already normal, whatever the earlier connection wrote.
  auto again = open_task_store(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(sqlite3_total_changes(again->db().handle()), 0);
  (void)set_local_time_zone("");
}

TEST(OpenTaskStore, ReplayTriggerDropsOnlyIgnoredCodexIds) {
  auto store = open_task_store(test_root() / "tasks.sqlite");
  ASSERT_TRUE(store);
  sqlite::Db& db = store->db();
  ASSERT_TRUE(db.run("INSERT INTO usage_ignored_events VALUES ('dup', 10, 1, 'now')"));
  const char* insert =
      "INSERT INTO usage_records (id, source, external_event_id, occurred_at, local_date,"
      " collection_method, accuracy) VALUES (?1, ?2, ?3, 't', 'd', 'm', 'exact')";
  // The trigger abandons the insert silently: the call succeeds with 0 rows changed.
  auto dropped = db.run(insert, {"dup", "codex", "e1"});
  ASSERT_TRUE(dropped) << dropped.error();
  EXPECT_EQ(*dropped, 0);
  // The same id under another source passes, because the trigger tests for 'codex' first.
  auto kept = db.run(insert, {"dup", "cursor", "e1"});
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, 1);
  // A new id does not help when the pair (source, external_event_id) is taken; that is a real
  // constraint error, unlike the trigger's silent skip.
  auto clash = db.run(insert, {"other", "cursor", "e1"});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(),
            "UNIQUE constraint failed: usage_records.source, usage_records.external_event_id");
}

// Two processes on one file: a writer meets the other's lock, waits, and succeeds once
// the lock is released within the busy timeout; held past the timeout, it fails.
int child_write_after_parent_lock(const fs::path& path, int min_wait_ms, bool expect_success) {
  // Returns an exit code for the parent to check, since a failed assertion in the child would not
  // reach it: 10 open failed, 11 write failed, 12 wrong outcome, 13 too short a wait, 14 too long.
  // The open gets through while the parent holds the write lock because the schema is in place and
  // no row needs rewriting, so only the timed insert waits.
  auto store = open_task_store(path);
  if (!store) return 10;
  const auto start = std::chrono::steady_clock::now();
  auto r = store->db().run("INSERT INTO usage_maintenance VALUES ('child', 'x')");
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start).count();
  if (expect_success) {
    if (!r) {
      fprintf(stderr, "child write failed: %s\n", r.error().text().c_str());
      return 11;
    }
  } else {
    if (r || r.error() != "database is locked") return 12;
    if (waited > 8000) return 14;
  }
  return waited >= min_wait_ms ? 0 : 13;
}

void run_two_process_case(int hold_ms, int min_wait_ms, bool expect_success) {
  const fs::path path = test_root() / "tasks.sqlite";
  // Fork before this process opens the file: SQLite's per-process lock bookkeeping must
  // not be inherited by the child, or it would see the parent's lock as its own.
  int locked[2];
  ASSERT_EQ(::pipe(locked), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it never returns into the test runner it inherited. It
  // closes its copy of the write end first; otherwise the read below could not see end of file if
  // the parent gave up early.
  if (pid == 0) {
    ::close(locked[1]);
    char c;
    // Blocks until the parent holds the lock. End of file instead of a byte means the parent never
    // got that far.
    if (::read(locked[0], &c, 1) != 1) ::_exit(20);
    ::_exit(child_write_after_parent_lock(path, min_wait_ms, expect_success));
  }
  ::close(locked[0]);
  auto store = open_task_store(path);
  ASSERT_TRUE(store);
  // BEGIN IMMEDIATE takes the write lock at once, and the byte is sent only afterwards, so the
  // child cannot reach its insert before the lock is held.
  ASSERT_TRUE(store->db().exec("BEGIN IMMEDIATE; INSERT INTO usage_maintenance VALUES ('parent', 'x');"));
  ASSERT_EQ(::write(locked[1], "l", 1), 1);
  ::close(locked[1]);
  std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
  ASSERT_TRUE(store->db().exec("COMMIT"));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Tells a child that crashed from one that ended with a failure code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The lock is held for 1500 ms, well inside the 5000 ms timeout. The child need only have waited
// 1000 ms, which leaves room for the time it spends opening the store. The count of 2 shows that
// both processes' rows were kept.
TEST(OpenTaskStore, SecondProcessWaitsForTheLockThenWrites) {
  run_two_process_case(/*hold_ms=*/1500, /*min_wait_ms=*/1000, /*expect_success=*/true);
  auto store = open_task_store(test_root() / "tasks.sqlite");
  EXPECT_EQ(one_text(store->db(), "SELECT count(*) || '' FROM usage_maintenance"), "2");
}

// The lock outlasts the timeout, 6500 ms against 5000 ms, so the child's insert fails while the
// parent still holds it. The 4900 ms floor tolerates slightly early timing.
TEST(OpenTaskStore, SecondProcessGivesUpAfterTheBusyTimeout) {
  run_two_process_case(/*hold_ms=*/6500, /*min_wait_ms=*/4900, /*expect_success=*/false);
}

}  // namespace
}  // namespace quillmoth
