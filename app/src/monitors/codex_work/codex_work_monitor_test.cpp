/*
 * Runs the catalogue sync against a real SQLite file, with a store fixture and a clock moved by
 * hand. Each test adds rows, moves the revision or the clock, makes passes, and then looks at
 * tasks, broadcasts or logs. The sync state belongs to the fixture, so repeated sync() calls act
 * as successive passes of one monitor; tests that build a CodexWorkCatalogMonitor use the state
 * inside it instead.
 */
#include "monitors/codex_work/codex_work_monitor.h"

#include <gtest/gtest.h>

#include "codex_test_fixture.h"
#include "codex_work_store_fixture.h"
#include "base/util/log.h"

namespace quillmoth::monitors {
namespace {
using namespace testing;
using namespace std::chrono_literals;

class CodexWorkCatalogTest : public ::testing::Test {
 protected:
  fs::path db = quillmoth::testing::test_root() / "sqlite" / "codex.db";
  WorkStore store;
  ManualClock clock;
  CatalogSyncState state;
  double now_s = 0;

  void SetUp() override {
    fs::create_directories(db.parent_path());
    // Taken once, so advancing the clock later does not shift the times that ago() writes.
    now_s = std::chrono::duration<double>(clock.system.time_since_epoch()).count();
    // source_updated_at has no declared type, so SQLite keeps a value as it was inserted; the row
    // with a text time depends on that.
    run_sql(db,
            "CREATE TABLE local_thread_catalog_metadata (id INTEGER PRIMARY KEY, catalog_revision);"
            "INSERT INTO local_thread_catalog_metadata VALUES (1, 1);"
            "CREATE TABLE local_thread_catalog (thread_id TEXT, display_title TEXT, source_updated_at, "
            "source_kind TEXT DEFAULT 'chatgpt', conversation_origin TEXT DEFAULT 'tpp', "
            "missing_candidate INTEGER DEFAULT 0);");
  }
  // Title and time are pasted in as SQL, so a caller can pass NULL or a quoted text; only the id
  // is quoted here.
  void row(const std::string& id, const std::string& title_sql, const std::string& updated_sql) {
    run_sql(db, "INSERT INTO local_thread_catalog (thread_id, display_title, source_updated_at) VALUES (" +
                    sql_text(id) + ", " + title_sql + ", " + updated_sql + ");");
  }
  void revision(int r) { run_sql(db, "UPDATE local_thread_catalog_metadata SET catalog_revision = " + std::to_string(r)); }
  std::string ago(double seconds) { return std::to_string(now_s - seconds); }
  Status sync() { return sync_codex_work_catalog(store.work_services(), db, state, clock.clock()); }
};

TEST_F(CodexWorkCatalogTest, RowsOfTheLastDayBecomeDiscoveredTasks) {
  row("5973B6C0-94B8-487B-A530-2AEB6098AE0E", "'  Plan the trip  '", "1765706400.25");  // 2025-12-14
  // One hour outside the 24 hour window.
  row("5973B6C0-94B8-487B-A530-2AEB6098AE0E", "'x'", ago(25 * 3600));
  // Recent enough, but stored as text, so the type test of the query leaves it out.
  row("00000000-0000-0000-0000-00000000000b", "'text time'", "'" + ago(10) + "'");
  row("00000000-0000-0000-0000-00000000000c", "'same time, later id'", ago(60));
  // A blank title is still a title: unlike NULL it gives a task, whose event merely has no title.
  row("00000000-0000-0000-0000-00000000000a", "'   '", ago(60));
  row("not-a-uuid", "'no'", ago(60));
  // Names no columns, so it must fill all six; the final 1 sets missing_candidate, which excludes
  // the row.
  run_sql(db, "INSERT INTO local_thread_catalog VALUES ('00000000-0000-0000-0000-00000000000d', 't', " + ago(5) +
                  ", 'chatgpt', 'tpp', 1);");
  ASSERT_TRUE(sync());
  auto tasks = store.tasks();
  ASSERT_EQ(tasks.size(), 2u);  // the first row lies a year back
  auto a = store.task("00000000-0000-0000-0000-00000000000a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->source, TaskSource::codex);
  auto ids = store.event_ids("00000000-0000-0000-0000-00000000000a");
  ASSERT_EQ(ids.size(), 1u);
  // The digest of the empty text: e3b0c44298fc1c14...
  EXPECT_TRUE(ids[0].starts_with("codex-work:00000000-0000-0000-0000-00000000000a:")) << ids[0];
  EXPECT_TRUE(ids[0].ends_with(":e3b0c44298fc1c14")) << ids[0];
  // Two new tasks in one pass still make a single broadcast.
  EXPECT_EQ(store.broadcasts, 1);

  TaskEvent e = codex_work_catalog_event("5973b6c0-94b8-487b-a530-2aeb6098ae0e", 1765706400250, "  Plan  ");
  EXPECT_EQ(e.task_id, "5973b6c0-94b8-487b-a530-2aeb6098ae0e");
  EXPECT_EQ(e.title, "Plan");
  EXPECT_EQ(e.occurred_at, "2025-12-14T10:00:00.250Z");
  EXPECT_EQ(e.deep_link, "https://chatgpt.com/c/5973b6c0-94b8-487b-a530-2aeb6098ae0e");
  EXPECT_EQ(e.kind, TaskEventKind::discovered);
}

TEST_F(CodexWorkCatalogTest, FullReadsOnlyWhenTheRevisionMovesOrAMinutePassed) {
  // A pass over the empty catalogue records revision 1 and the time, which the next steps are
  // measured against.
  ASSERT_TRUE(sync());
  row("00000000-0000-0000-0000-000000000001", "'one'", ago(5));
  clock.advance(59s);
  ASSERT_TRUE(sync());
  EXPECT_TRUE(store.tasks().empty());
  // Now exactly 60 seconds have passed, and the limit itself counts.
  clock.advance(1s);
  ASSERT_TRUE(sync());
  EXPECT_EQ(store.tasks().size(), 1u);
  row("00000000-0000-0000-0000-000000000002", "'two'", ago(5));
  // The clock stands still here, so only the new revision can cause the read.
  revision(2);
  ASSERT_TRUE(sync());
  EXPECT_EQ(store.tasks().size(), 2u);
  // Rows read again are not offered to the store again.
  const int applies_before = store.applies;
  // The new revision forces a read, but both event ids are already in the seen set.
  revision(3);
  ASSERT_TRUE(sync());
  EXPECT_EQ(store.applies, applies_before);
  EXPECT_EQ(store.broadcasts, 2);
}

TEST_F(CodexWorkCatalogTest, SwitchOffReadsNothingAndSwitchingOnReadsInFull) {
  ASSERT_TRUE(sync());
  row("00000000-0000-0000-0000-000000000001", "'one'", ago(5));
  store.codex = false;
  ASSERT_TRUE(sync());
  EXPECT_TRUE(store.tasks().empty());
  store.codex = true;
  // A retention of 0 days counts as switched off even though the Codex switch is on.
  store.days = 0;
  ASSERT_TRUE(sync());
  EXPECT_TRUE(store.tasks().empty());
  store.days = 7;
  ASSERT_TRUE(sync());  // same revision, but the first pass after switching on
  EXPECT_EQ(store.tasks().size(), 1u);
}

TEST_F(CodexWorkCatalogTest, AnUntitledRowIsSkippedAndLoggedOnce) {
  LogRecorder logs;
  row("00000000-0000-0000-0000-000000000001", "NULL", ago(5));
  row("00000000-0000-0000-0000-000000000002", "'kept'", ago(5));
  ASSERT_TRUE(sync());
  // Forces a second full read that meets the untitled row again; its id and time are unchanged, so
  // nothing more is logged.
  revision(2);
  ASSERT_TRUE(sync());
  EXPECT_EQ(store.tasks().size(), 1u);
  EXPECT_EQ(logs.count("Codex Work catalog row skipped"), 1);
}

TEST_F(CodexWorkCatalogTest, ARefusedEventKeepsTheStateAndTheSameFailureIsLoggedOnce) {
  LogRecorder logs;
  row("00000000-0000-0000-0000-000000000001", "'one'", ago(5));
  CodexWorkCatalogMonitor monitor(db, store.work_services(), clock.clock());
  // The first two passes fail with the same text, which makes one log line; the third goes
  // through.
  store.refusals = 2;
  monitor.pass();
  monitor.pass();
  EXPECT_EQ(logs.count("Codex Work catalog sync deferred"), 1);
  EXPECT_TRUE(store.tasks().empty());
  monitor.pass();  // same revision, but nothing was recorded: read in full again
  EXPECT_EQ(store.tasks().size(), 1u);
  // A missing database is a success, so this pass adds no failure to the log.
  fs::remove(db);
  monitor.pass();
  EXPECT_EQ(logs.count("Codex Work catalog sync deferred"), 1);
}

TEST_F(CodexWorkCatalogTest, TheThreadRunsAPassAtOnceAndStops) {
  row("00000000-0000-0000-0000-000000000001", "'one'", ago(5));
  CodexWorkCatalogMonitor monitor(db, store.work_services(), clock.clock());
  ASSERT_TRUE(monitor.start());
  // Waits at most 200 times 10 ms, about two seconds, and leaves as soon as the first pass has
  // broadcast.
  for (int i = 0; i < 200 && store.broadcasts == 0; ++i) std::this_thread::sleep_for(10ms);
  monitor.stop();
  EXPECT_EQ(store.broadcasts, 1);
}

}  // namespace
}  // namespace quillmoth::monitors
