// The Cursor monitor without sleeping: the quiet period as a state machine fed by hand,
// the watcher filter, the completion rule, a pass over a real store (and a pass whose
// store fails half-way), the start step and the two start-up repairs.
#include "monitors/cursor/cursor_monitor.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <thread>

#include "base/util/log.h"
#include "cursor_test_fixture.h"
#include "fake/directory_watcher_fake.h"
#include "fake/known_folders_fake.h"
#include "tasks/task_reads.h"
#include "test_env.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChangeKind;
using platform::ChangeNotice;
using testing::apply_cursor_hook;
using testing::CursorDbFixture;
using testing::cursor_services;
using testing::RecordingStore;

fs::path global_storage() { return quillmoth::testing::test_root() / "cfg" / "Cursor" / "User" / "globalStorage"; }
fs::path monitor_db_path() { return global_storage() / "state.vscdb"; }
// One path inside the watched folder and no error text, so the filter has to find the file name in
// a full path.
ChangeNotice notice(ChangeKind kind, const std::string& name) { return {kind, {global_storage() / name}, {}}; }

// 2023-11-14T22:13:20.000Z
constexpr std::int64_t kT = 1700000000000;
// Must stay the same instant as kT: the tests store this text in tasks and put kT in Cursor's
// JSON, and several cases depend on the two being exactly equal.
const std::string kTText = "2023-11-14T22:13:20.000Z";

// An event counts only when both its kind and its file name fit. The name must be the database or
// one of its -wal, -shm and -journal companions; "state.vscdb.backup" is there because a plain
// prefix match would let it through.
TEST(CursorMonitor, WatcherFilter) {
  struct Case {
    ChangeKind kind;
    const char* name;
    bool counts;
  } cases[] = {
      {ChangeKind::modify, "state.vscdb", true},       {ChangeKind::modify, "state.vscdb-wal", true},
      {ChangeKind::create, "state.vscdb-shm", true},   {ChangeKind::any, "state.vscdb-journal", true},
      {ChangeKind::rename_to, "state.vscdb", true},    {ChangeKind::modify, "state.vscdb.backup", false},
      {ChangeKind::remove, "state.vscdb-wal", false},  {ChangeKind::access, "state.vscdb", false},
      {ChangeKind::close_write, "state.vscdb", false}, {ChangeKind::other, "state.vscdb", false},
      {ChangeKind::modify, "storage.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_cursor_state_db_event(notice(c.kind, c.name)), c.counts) << c.name;
  // One matching path among several is enough. The match stands second, so a filter that looked
  // only at the first path would fail here.
  ChangeNotice two{ChangeKind::modify, {global_storage() / "other", global_storage() / "state.vscdb-wal"}, {}};
  EXPECT_TRUE(is_cursor_state_db_event(two));
}

TEST(CursorMonitor, QuietPeriodTurnsABurstIntoOnePass) {
  CursorQuietPeriod q;
  // Times are built by hand from a fixed point, so the result does not depend on the speed of the
  // machine.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  q.on_item(false, t0);  // nothing counts yet: stays idle
  EXPECT_FALSE(q.deadline());
  // Ten writes to the log 100 ms apart, a non-counting item among them.
  for (int i = 0; i < 10; ++i) {
    q.on_item(i != 4, t0 + i * 100ms);
    // If later writes did not move the deadline, the first write's would fall at t0 + 500 ms and
    // the check at t0 + 599 ms (i = 5) would find a pass due.
    EXPECT_FALSE(q.take_due(t0 + i * 100ms + 99ms));
  }
  // The last write is i = 9 at t0 + 900 ms, so the pass falls due at t0 + 1400 ms. The deadline
  // itself is included: 1399 ms is too early, 1400 ms is not.
  EXPECT_EQ(q.deadline(), t0 + 900ms + 500ms);
  EXPECT_FALSE(q.take_due(t0 + 1399ms));
  EXPECT_TRUE(q.take_due(t0 + 1400ms));
  EXPECT_FALSE(q.take_due(t0 + 5s));  // once
  // Taking the due pass also clears the deadline, which puts the machine back in the idle state it
  // started from.
  EXPECT_FALSE(q.deadline());
}

// By default updated_at equals kT, so a state stamped kT is exactly as new as the task and one
// stamped kT - 1 is older.
TaskRecord task(const std::string& id, TaskStatus status, const std::string& updated = kTText) {
  TaskRecord t;
  t.id = id;
  t.source = TaskSource::cursor;
  t.status = status;
  t.updated_at = updated;
  return t;
}

TEST(CursorMonitor, CompletionRule) {
  CursorComposerState done{"completed", kT, "G"};
  // Both times are equal here, and that is enough to close the task; only a state older than the
  // task is refused.
  auto e = cursor_completion_from_state(task("T", TaskStatus::running), done);
  ASSERT_TRUE(e);
  // The id is built from the task, the generation and the status, with nothing taken from the
  // clock, so seeing the same completion again gives the same id.
  EXPECT_EQ(e->event_id, "cursor-state:T:G:completed");
  EXPECT_EQ(e->occurred_at, kTText);
  EXPECT_EQ(e->kind, TaskEventKind::completed);
  EXPECT_EQ(e->source, TaskSource::cursor);
  EXPECT_EQ(e->generation_id, "G");
  EXPECT_EQ(e->session_id, "T");
  // The event carries no descriptive fields, as the composer state it is built from has none to
  // give.
  EXPECT_FALSE(e->title || e->summary || e->project_name || e->workspace_path || e->deep_link);

  auto no_gen = cursor_completion_from_state(task("T", TaskStatus::waiting), CursorComposerState{"completed", kT, {}});
  ASSERT_TRUE(no_gen);
  // Without a generation the state's time takes its place in the id, so two completions of one
  // conversation at different times still get different ids.
  EXPECT_EQ(no_gen->event_id, "cursor-state:T:" + kTText + ":completed");
  EXPECT_FALSE(no_gen->generation_id);

  // Each row departs from the accepted case above in one condition, so a row that fails names the
  // condition that was lost. INT64_MAX milliseconds lies far past the last year a four-digit
  // timestamp can hold.
  struct Case {
    const char* why;
    TaskRecord task;
    std::optional<CursorComposerState> state;
  } none[] = {
      {"no state", task("T", TaskStatus::running), std::nullopt},
      {"other status", task("T", TaskStatus::running), CursorComposerState{"aborted", kT, "G"}},
      {"older by 1 ms", task("T", TaskStatus::running), CursorComposerState{"completed", kT - 1, "G"}},
      {"finished task", task("T", TaskStatus::completed), done},
      {"cancelled task", task("T", TaskStatus::cancelled), done},
      {"unreadable updatedAt", task("T", TaskStatus::running, "yesterday"), done},
      {"beyond year 9999", task("T", TaskStatus::running), CursorComposerState{"completed", INT64_MAX, "G"}},
  };
  for (const auto& c : none) EXPECT_FALSE(cursor_completion_from_state(c.task, c.state)) << c.why;
  TaskRecord codex = task("T", TaskStatus::running);
  codex.source = TaskSource::codex;
  EXPECT_FALSE(cursor_completion_from_state(codex, done));
  // Fractions of a millisecond in updatedAt are dropped before comparing.
  EXPECT_TRUE(cursor_completion_from_state(task("T", TaskStatus::running, "2023-11-14T22:13:20.000900Z"), done));
}

TEST(CursorMonitor, PassClosesCompletedConversationsOnce) {
  RecordingStore store;
  CursorDbFixture db(monitor_db_path());
  apply_cursor_hook(store, "T", TaskEventKind::started, kTText, "h1");
  apply_cursor_hook(store, "W", TaskEventKind::waiting, kTText, "h2");
  apply_cursor_hook(store, "R", TaskEventKind::started, kTText, "h3");
  // T is closed at an equal time and with a generation, W at a later time and without one, and R
  // stays open because Cursor still reports it as generating.
  db.put_composer("T", {{"status", "completed"}, {"lastUpdatedAt", kT}, {"latestChatGenerationUUID", "G"}});
  db.put_composer("W", {{"status", "completed"}, {"lastUpdatedAt", kT + 5}});
  db.put_composer("R", {{"status", "generating"}, {"lastUpdatedAt", kT + 5}});

  auto services = cursor_services(store);
  auto changed = reconcile_cursor_lifecycle(services, monitor_db_path());
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(*changed, 2);
  // Two tasks were closed but the list is announced once, so the broadcast belongs to the pass and
  // not to the single task.
  EXPECT_EQ(store.broadcasts, 1);
  EXPECT_EQ(store.task("T")->status, TaskStatus::completed);
  EXPECT_EQ(store.task("W")->status, TaskStatus::completed);
  EXPECT_EQ(store.task("R")->status, TaskStatus::running);
  EXPECT_EQ(store.event_ids("T").back(), "cursor-state:T:G:completed");
  EXPECT_EQ(store.event_ids("W").back(), "cursor-state:W:2023-11-14T22:13:20.005Z:completed");

  // A second pass over the same data finds T and W already finished, so it changes nothing and
  // must not broadcast again.
  changed = reconcile_cursor_lifecycle(services, monitor_db_path());
  ASSERT_TRUE(changed);
  EXPECT_EQ(*changed, 0);
  EXPECT_EQ(store.broadcasts, 1);

  // Without a registered store a pass has nothing to do.
  CursorMonitorServices none;
  // Returning false without calling the function is how a missing store shows itself. The
  // value_or(-1) below keeps an error from passing for the expected zero.
  none.with_store = [](const std::function<void(TaskStore&)>&) { return false; };
  EXPECT_EQ(reconcile_cursor_lifecycle(none, monitor_db_path()).value_or(-1), 0);
}

TEST(CursorMonitor, APassThatFailsAfterClosingTasksStillAnnouncesThem) {
  RecordingStore store;
  CursorDbFixture db(monitor_db_path());
  // B was updated 1 ms after A, and the test counts on the pass taking B first: B must already be
  // closed when A's completion is refused.
  apply_cursor_hook(store, "B", TaskEventKind::started, "2023-11-14T22:13:20.001Z", "h1");
  apply_cursor_hook(store, "A", TaskEventKind::started, kTText, "h2");
  db.put_composer("A", {{"status", "completed"}, {"lastUpdatedAt", kT + 10}});
  db.put_composer("B", {{"status", "completed"}, {"lastUpdatedAt", kT + 10}});
  // The second task's apply fails: a trigger refuses its completion.
  {
    // The lock is given back at the end of this block, because the pass below takes the store for
    // itself.
    std::lock_guard lock(store.mutex());
    ASSERT_TRUE(store.store().db().exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.task_id = 'A' BEGIN SELECT RAISE(ABORT, 'disk full'); END;"));
  }
  auto changed = reconcile_cursor_lifecycle(cursor_services(store), monitor_db_path());
  // The pass reports the failure, yet B's completion stays in the store. The single broadcast is
  // what tells listeners about B, since a later pass would find it finished and have nothing to
  // announce.
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().text().find("disk full"), std::string::npos);
  EXPECT_EQ(store.task("B")->status, TaskStatus::completed);
  EXPECT_EQ(store.task("A")->status, TaskStatus::running);
  EXPECT_EQ(store.broadcasts, 1);
}

TEST(CursorMonitor, MonitorRunsAPassAfterTheQuietPeriod) {
  RecordingStore store;
  CursorDbFixture db(monitor_db_path());
  apply_cursor_hook(store, "T", TaskEventKind::started, kTText, "h1");
  auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // The monitor's own clock stands still at t0; the notices and ticks below pass their times
  // explicitly, and these alone move the quiet period.
  CursorMonitor monitor(monitor_db_path(), cursor_services(store), [&] { return t0; });
  std::vector<log::Record> logged;
  auto old = log::set_sink([&](const log::Record& r) { logged.push_back(r); });

  monitor.on_notice(notice(ChangeKind::modify, "state.vscdb-wal"), t0);
  db.put_composer("T", {{"status", "completed"}, {"lastUpdatedAt", kT}});
  monitor.on_notice({ChangeKind::any, {}, std::string("queue overflowed")}, t0 + 300ms);  // restarts the wait
  // The first notice alone would make a pass due at t0 + 500 ms. The watcher error at t0 + 300 ms
  // moved that to t0 + 800 ms, so this tick must do nothing.
  EXPECT_FALSE(monitor.on_tick(t0 + 500ms));
  EXPECT_EQ(store.task("T")->status, TaskStatus::running);
  EXPECT_TRUE(monitor.on_tick(t0 + 800ms));
  EXPECT_EQ(store.task("T")->status, TaskStatus::completed);
  // A change elsewhere in the folder, or the log's removal, starts nothing.
  monitor.on_notice(notice(ChangeKind::modify, "state.vscdb.backup"), t0 + 2s);
  monitor.on_notice(notice(ChangeKind::remove, "state.vscdb-wal"), t0 + 2s);
  EXPECT_FALSE(monitor.quiet_period().deadline());
  // The sink writes to a local vector, so the old one is put back before the ASSERT below, which
  // leaves the test when it fails.
  log::set_sink(old);
  ASSERT_FALSE(logged.empty());
  EXPECT_EQ(logged[0].message, "Cursor state watcher error");
  EXPECT_EQ(logged[0].level, log::Level::warn);
}

TEST(CursorMonitor, StartStep) {
  RecordingStore store;
  platform::FakeDirectoryWatchers watchers;
  platform::FakeKnownFolders folders;
  // No application-data folder, or no globalStorage folder: nothing runs, no error.
  auto none = start_cursor_monitor(folders, watchers, cursor_services(store));
  // Success with an empty pointer means there is nothing to monitor, which callers must tell apart
  // from an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The application-data folder is now known, but globalStorage does not exist until the database
  // fixture further down is made, so this is the second way to have nothing to watch.
  folders.roaming = quillmoth::testing::test_root() / "cfg";
  none = start_cursor_monitor(folders, watchers, cursor_services(store));
  ASSERT_TRUE(none && !*none);
  EXPECT_TRUE(watchers.watched().empty());

  // With the folder: one pass at once, a watch that is not recursive, then the thread.
  CursorDbFixture db(monitor_db_path());
  apply_cursor_hook(store, "T", TaskEventKind::started, kTText, "h1");
  db.put_composer("T", {{"status", "completed"}, {"lastUpdatedAt", kT}});
  auto started = start_cursor_monitor(folders, watchers, cursor_services(store));
  ASSERT_TRUE(started && *started) << (started ? "" : started.error());
  // Checked straight after the start returns, with no waiting: the first pass has to be complete
  // by then and not left to the thread.
  EXPECT_EQ(store.task("T")->status, TaskStatus::completed);
  ASSERT_EQ(watchers.watched().size(), 1u);
  EXPECT_EQ(watchers.watched()[0], std::make_pair(global_storage(), false));
  (*started)->stop();

  // The watcher's errors, and a failing first pass, fail the start.
  watchers.watch_error = "no space for watches";
  auto failed = start_cursor_monitor(folders, watchers, cursor_services(store));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no space for watches");
  // Cleared so that the next failure can only come from the store, whose tasks table is dropped
  // below.
  watchers.watch_error.reset();
  {
    std::lock_guard lock(store.mutex());
    ASSERT_TRUE(store.store().db().exec("DROP TABLE tasks;"));
  }
  EXPECT_FALSE(start_cursor_monitor(folders, watchers, cursor_services(store)));
}

TEST(CursorMonitor, StartUpTitleSyncAndGenerationBackfill) {
  RecordingStore store;
  CursorDbFixture db(monitor_db_path());
  apply_cursor_hook(store, "A", TaskEventKind::started, kTText, "a1");
  apply_cursor_hook(store, "B", TaskEventKind::started, kTText, "b1");
  apply_cursor_hook(store, "C", TaskEventKind::started, kTText, "c1");
  // C was finished by a hook that gave no generation, which leaves a gap the backfill can fill
  // from Cursor's record.
  apply_cursor_hook(store, "C", TaskEventKind::completed, "2023-11-14T22:13:21.000Z", "c2");
  db.put_composer("A", {{"name", "Fix the build"}, {"status", "generating"}, {"lastUpdatedAt", kT}});
  // A placeholder name counts as no title, so B keeps the default one and only A and C make up the
  // two changes expected below.
  db.put_composer("B", {{"name", "New Chat"}});
  db.put_composer("C", {{"name", "Ship it"}, {"status", "completed"}, {"lastUpdatedAt", kT},
                        {"latestChatGenerationUUID", "gen-C"}});

  // The overloads used here take the store itself and not an access function, so the caller holds
  // the lock throughout.
  std::lock_guard lock(store.mutex());
  auto titles = sync_cursor_task_titles(store.store(), monitor_db_path());
  ASSERT_TRUE(titles) << titles.error();
  EXPECT_EQ(*titles, 2);
  EXPECT_EQ((*get_task(store.store(), "A"))->title, "Fix the build");
  EXPECT_EQ((*get_task(store.store(), "B"))->title, "未命名任务");
  // The titles now agree with Cursor's, so a repeated sync writes nothing.
  EXPECT_EQ(sync_cursor_task_titles(store.store(), monitor_db_path()).value_or(-1), 0);

  auto filled = backfill_cursor_task_metadata(store.store(), monitor_db_path());
  ASSERT_TRUE(filled) << filled.error();
  EXPECT_EQ(*filled, 1);  // A is still running and B has no generation
  {
    auto gen = store.store().db().prepare("SELECT generation_id FROM events WHERE event_id = 'c2'");
    ASSERT_TRUE(gen && *gen->step());
    EXPECT_EQ(*gen->text(0), "gen-C");
  }
  EXPECT_EQ(backfill_cursor_task_metadata(store.store(), monitor_db_path()).value_or(-1), 0);

  // Without Cursor's database both find nothing to change.
  EXPECT_EQ(sync_cursor_task_titles(store.store(), std::nullopt).value_or(-1), 0);
  EXPECT_EQ(backfill_cursor_task_metadata(store.store(), std::nullopt).value_or(-1), 0);
  // Trouble on Cursor's side gives zero changes, but a broken task store must come back as an
  // error from both repairs.
  ASSERT_TRUE(store.store().db().exec("DROP TABLE tasks;"));
  EXPECT_FALSE(sync_cursor_task_titles(store.store(), monitor_db_path()));
  EXPECT_FALSE(backfill_cursor_task_metadata(store.store(), monitor_db_path()));
}

// Cursor holding its database under an exclusive lock: the start-up pass over six tasks
// ends at the first read still locked after the wait, within the pass's one deadline, and
// the task store stays free for others while it waits.
TEST(CursorMonitor, ALockedCursorDatabaseEndsTheStartUpPassInTimeWithoutHoldingTheStore) {
  RecordingStore store;
  CursorDbFixture db(monitor_db_path());
  for (int i = 0; i < 6; ++i) {
    const std::string id = "T" + std::to_string(i);
    apply_cursor_hook(store, id, TaskEventKind::started, kTText, "h" + std::to_string(i));
    db.put_composer(id, {{"name", "Title " + std::to_string(i)}});
  }
  // With an access function the repair takes the store only when it needs it, which is what allows
  // the lock to be free during the wait on Cursor.
  CursorStoreAccess access = cursor_services(store).with_store;
  sqlite3* cursor = nullptr;
  ASSERT_EQ(sqlite3_open(monitor_db_path().c_str(), &cursor), SQLITE_OK);
  // With a rollback journal this keeps other connections from reading. In WAL mode they could
  // still read, and the wait under test would not happen.
  ASSERT_EQ(sqlite3_exec(cursor, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);

  // Well below the 5000 ms busy timeout, so a lock wait that was not cut to the run's limit would
  // break the 1500 ms bound checked below.
  constexpr auto kLimit = std::chrono::milliseconds(800);
  const auto start = std::chrono::steady_clock::now();
  auto pass = std::async(std::launch::async, [&] { return sync_cursor_task_titles(access, monitor_db_path(), kLimit); });
  // Long enough for the pass to reach Cursor's lock and well short of its 800 ms limit, so the
  // store is tried in the middle of the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  {
    std::unique_lock lock(store.mutex(), std::try_to_lock);
    EXPECT_TRUE(lock.owns_lock()) << "the store lock is held across Cursor's read";
  }
  auto titles = pass.get();
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(titles) << titles.error();
  // A locked database is not an error: the pass succeeds with no titles changed.
  EXPECT_EQ(*titles, 0);
  EXPECT_LT(took, kLimit + std::chrono::milliseconds(700));
  EXPECT_EQ(backfill_cursor_task_metadata(access, monitor_db_path(), std::chrono::milliseconds(100)).value_or(-1), 0);

  sqlite3_exec(cursor, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(cursor);
  auto later = sync_cursor_task_titles(access, monitor_db_path(), kLimit);
  ASSERT_TRUE(later) << later.error();
  // The pass that was cut short leaves nothing behind that would hold back a later one, so all six
  // titles arrive once the lock is gone.
  EXPECT_EQ(*later, 6);
}

}  // namespace
}  // namespace quillmoth::monitors
