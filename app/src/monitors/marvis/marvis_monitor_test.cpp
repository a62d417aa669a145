/*
 * Checks the Marvis monitor in three ways: how its paths are derived, how its state machine reacts
 * to notices and ticks, and how it behaves on its own thread with the system's file notices. The
 * state machine tests start no thread; they hand notices and made-up times straight to the
 * monitor, so the 250 ms and one second limits are tested to the millisecond. Rows go in through a
 * Marvis database fixture, and the results are read back from a store harness and from the record
 * of calls the monitor made. Each of those tests needs the watch chosen before the start state is
 * set, and that before its first tick.
 */
#include "monitors/marvis/marvis_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "marvis_test_fixture.h"
#include "fake/directory_watcher_fake.h"
#include "fake/known_folders_fake.h"
#include "usage/usage_records.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent_testing::LogRecorder;
using agent_testing::MarvisDbFixture;
using agent_testing::StoreHarness;
using platform::ChangeKind;
using platform::ChangeNotice;
using Instant = std::chrono::steady_clock::time_point;

// One hour past the clock's epoch, so that the start state can be dated 250 ms and one second
// back. At the epoch itself the monitor would keep the time as it is, and the first tick would
// find neither the pass nor the folder check due.
const Instant kT0 = Instant(std::chrono::hours(1));

// What the monitor told the application.
struct Told {
  // Guards the status list: in the inotify tests the monitor's thread appends to it while the test
  // thread reads.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> statuses;
  std::atomic<int> broadcasts{0};
  std::atomic<int> usage_updates{0};
  std::atomic<bool> switch_on{true};
  // Returns a copy made under the lock; a pair of empty strings means that no status has been set
  // yet.
  std::pair<std::string, std::string> last_status() {
    std::lock_guard lock(mutex);
    return statuses.empty() ? std::pair<std::string, std::string>() : statuses.back();
  }
  std::size_t status_count() {
    std::lock_guard lock(mutex);
    return statuses.size();
  }
};

// The callbacks hold references to the record, so it has to outlive the monitor that owns them.
MarvisMonitorServices services_of(Told& told, StoreHarness& store) {
  MarvisMonitorServices s;
  s.marvis_switch_on = [&told] { return told.switch_on.load(); };
  s.with_store = store.runner();
  s.broadcast_task_list = [&told] { ++told.broadcasts; };
  s.usage_updated = [&told] { ++told.usage_updates; };
  s.set_status = [&told](std::string_view state, std::string_view message) {
    std::lock_guard lock(told.mutex);
    told.statuses.emplace_back(state, message);
  };
  return s;
}

// The path is climbed three times, from the file to the folder above Marvis. With "/" the Marvis
// folder is the root, and with an empty variable it is the empty path; both are reached without
// trouble and have no parent, so both end at the third error.
TEST(MarvisMonitorPaths, StartErrorsNameTheFirstFolderThatIsMissing) {
  platform::FakeKnownFolders folders;
  EXPECT_EQ(marvis_monitor_paths(folders).error(), "无法定位 Marvis 数据目录");
  folders.vars["MARVIS_HOME"] = "";
  EXPECT_EQ(marvis_monitor_paths(folders).error(), "用户目录无效");
  folders.vars["MARVIS_HOME"] = "/";
  EXPECT_EQ(marvis_monitor_paths(folders).error(), "用户目录无效");
  folders.vars["MARVIS_HOME"] = "/srv/m";
  auto paths = marvis_monitor_paths(folders);
  ASSERT_TRUE(paths.has_value());
  EXPECT_EQ(paths->database_file, fs::path("/srv/m/database/data.db"));
  EXPECT_EQ(paths->database_folder, fs::path("/srv/m/database"));
  EXPECT_EQ(paths->marvis_folder, fs::path("/srv/m"));
  EXPECT_EQ(paths->folder_above, fs::path("/srv"));
}

class MarvisMonitorTest : public ::testing::Test {
 protected:
  // Pass false when the test has made its own database or wants none. The database must come
  // first, because the watch picks its folder from what exists on disk and the start state asks
  // for a pass only if the file is there.
  void make(bool create_db = true) {
    if (create_db) db_ = std::make_unique<MarvisDbFixture>();
    folders_.vars["MARVIS_HOME"] = (quillmoth::testing::test_root() / "marvis").string();
    auto paths = marvis_monitor_paths(folders_);
    ASSERT_TRUE(paths.has_value());
    // The fixed clock is never read here, as no thread is started; time comes from the values
    // given to the start and to each tick.
    monitor_ = std::make_unique<MarvisMonitor>(*paths, services_of(told_, store_), watchers_, [] { return kT0; });
    ASSERT_TRUE(monitor_->watch().has_value());
    monitor_->begin(now_);
  }
  // Time moves before the tick runs, so the first default tick is at 100 ms. The first pass is due
  // by then, because the start dates the last pass 250 ms back.
  void tick(std::chrono::milliseconds later = 100ms) {
    now_ += later;
    monitor_->on_tick(now_);
  }
  // Skips the queue and the watcher, so the monitor's state has changed by the time this returns.
  void notice(ChangeKind kind, const fs::path& path) { monitor_->on_notice(ChangeNotice{kind, {path}, std::nullopt}); }
  fs::path db_folder() const { return quillmoth::testing::test_root() / "marvis" / "database"; }

  LogRecorder logs_;
  StoreHarness store_;
  Told told_;
  platform::FakeKnownFolders folders_;
  platform::FakeDirectoryWatchers watchers_;
  std::unique_ptr<MarvisDbFixture> db_;
  // Declared after the store, the record and the watchers, so it is destroyed before them and its
  // references stay valid to the end.
  std::unique_ptr<MarvisMonitor> monitor_;
  Instant now_ = kT0;
};

TEST_F(MarvisMonitorTest, APresentDatabaseIsWatchedAndBootstrappedAtTheFirstTick) {
  {
    MarvisDbFixture m;
    m.event(1, "s1", "c1", "r1", "RUN_STARTED", "{}", "2024-05-01T10:00:00Z", 1);
    m.usage(1, "2024-05-01", "c1", "m", 1, 1, 0, 0, 2);
  }
  make(false);
  EXPECT_EQ(monitor_->watch_target(), db_folder());
  EXPECT_TRUE(monitor_->watching_database_folder());
  EXPECT_TRUE(monitor_->pass_pending());
  monitor_->on_tick(now_);  // no wait: the first pass may run at once
  // No change notice led to this pass, so no settling pass follows it.
  EXPECT_FALSE(monitor_->pass_pending());
  EXPECT_EQ(told_.last_status(), (std::pair<std::string, std::string>{"watching", "本地用量数据库采集正常"}));
  EXPECT_EQ(store_.event_ids(), (std::vector<std::string>{"marvis-monitor:s1"}));
  EXPECT_EQ(store_.usage_rows(), 1);
  EXPECT_EQ(told_.broadcasts, 1);
  EXPECT_EQ(told_.usage_updates, 1);
  // Nothing new: no broadcast, no usage announcement.
  notice(ChangeKind::modify, db_folder() / "data.db-wal");
  // 300 ms is past the spacing, so a pass really runs; the counts stay because the rows were
  // already taken.
  tick(300ms);
  EXPECT_EQ(told_.broadcasts, 1);
  EXPECT_EQ(told_.usage_updates, 1);
}

TEST_F(MarvisMonitorTest, OnlyChangesOfTheDatabaseFilesAskForAPassAndBurstsFoldIntoOne) {
  make();
  tick();
  ASSERT_FALSE(monitor_->pass_pending());
  // This one has a counting kind but the wrong name; the next two have the right name but a kind
  // that is ignored.
  notice(ChangeKind::modify, db_folder() / "notes.txt");
  notice(ChangeKind::access, db_folder() / "data.db");
  notice(ChangeKind::other, db_folder() / "data.db");
  // What a pass's own reading leaves behind.
  notice(ChangeKind::close_write, db_folder() / "data.db-wal");
  notice(ChangeKind::create, db_folder() / "data.db-shm");
  notice(ChangeKind::modify, db_folder() / "data.db-shm");
  EXPECT_FALSE(monitor_->pass_pending());
  for (const char* name : {"data.db", "data.db-wal"}) {
    notice(ChangeKind::create, db_folder() / name);
    EXPECT_TRUE(monitor_->pass_pending()) << name;
    // The pass after a change leaves one more pending, and the second tick runs that one and
    // clears the flag.
    tick(300ms);
    EXPECT_TRUE(monitor_->pass_pending()) << name;  // the settling pass
    tick(300ms);
    EXPECT_FALSE(monitor_->pass_pending()) << name;
  }
  // Two changes 100 ms after a pass: one pass, 250 ms after the last.
  db_->event(1, "s1", "c1", "r1", "RUN_STARTED", "{}", "t", 1);
  notice(ChangeKind::modify, db_folder() / "data.db-wal");
  // The last pass was at 0 ms, so the ticks here fall at 100, 200 and 250 ms. The first two are
  // too early, and the third reads both rows in one pass, which gives one broadcast for two
  // events.
  tick(100ms);
  EXPECT_TRUE(monitor_->pass_pending());
  db_->event(2, "s2", "c1", "r2", "RUN_STARTED", "{}", "t", 1);
  notice(ChangeKind::modify, db_folder() / "data.db-wal");
  tick(100ms);
  EXPECT_TRUE(monitor_->pass_pending());
  tick(50ms);
  EXPECT_EQ(store_.event_ids(), (std::vector<std::string>{"marvis-monitor:s1", "marvis-monitor:s2"}));
  EXPECT_EQ(told_.broadcasts, 1);
  tick(250ms);
  EXPECT_FALSE(monitor_->pass_pending());
}

TEST_F(MarvisMonitorTest, ACommitNotYetVisibleToThePassAfterItsNoticeIsSeenASpacingLater) {
  make();
  tick();
  // The notice comes while Marvis's commit is not visible yet: the pass finds nothing.
  notice(ChangeKind::modify, db_folder() / "data.db-wal");
  // The pass succeeds with nothing to read, but it followed a change, so it leaves the settling
  // pass pending.
  tick(300ms);
  EXPECT_TRUE(store_.event_ids().empty());
  db_->event(1, "s1", "c1", "r1", "RUN_STARTED", "{}", "t", 1);  // now visible; no further notice
  tick(250ms);
  EXPECT_EQ(store_.event_ids(), (std::vector<std::string>{"marvis-monitor:s1"}));
  EXPECT_FALSE(monitor_->pass_pending());
}

TEST_F(MarvisMonitorTest, AFailingPassIsUndoneReportedAndTriedAgainEvery250Ms) {
  // The schema has no messages table, so the read fails before the store is touched.
  db_ = std::make_unique<MarvisDbFixture>(true, "CREATE TABLE agui_events (x); CREATE TABLE llm_token_usage (x);");
  make(false);
  tick();
  EXPECT_EQ(told_.last_status(), (std::pair<std::string, std::string>{"error", "Marvis 用量读取或写入失败，将自动重试"}));
  auto deferred = logs_.with_message("Marvis database read deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(LogRecorder::field(deferred[0], "error"), "Marvis 数据库缺少 messages 表");
  EXPECT_TRUE(monitor_->pass_pending());
  // The failure was at 100 ms. This tick is at 300 ms, still inside the spacing; the next, at 350
  // ms, is exactly 250 ms after it and tries again.
  tick(200ms);
  EXPECT_EQ(logs_.with_message("Marvis database read deferred").size(), 1u);  // not yet
  tick(50ms);
  EXPECT_EQ(logs_.with_message("Marvis database read deferred").size(), 2u);
  db_->exec("DROP TABLE agui_events; DROP TABLE llm_token_usage;");
  db_->exec(agent_testing::kMarvisSchema);
  // No notice was sent for the repaired schema: a failed pass stays pending, so the retry finds it
  // by itself.
  tick(250ms);
  EXPECT_EQ(told_.last_status().first, "watching");
  EXPECT_FALSE(monitor_->pass_pending());
  EXPECT_TRUE(monitor_->state().bootstrapped);
}

TEST_F(MarvisMonitorTest, WithoutAStoreThePassFailsAndLeavesNoTraceUntilTheStoreIsThere) {
  make();
  db_->event(1, "s1", "c1", "r1", "RUN_STARTED", "{}", "t", 1);
  tick();  // bootstrap with a store
  db_->event(2, "f1", "c1", "r1", "RUN_FINISHED", "{}", "t", 2);
  // The read still succeeds from here on; the pass fails afterwards, when no store can be had to
  // write to.
  store_.set_registered(false);
  notice(ChangeKind::modify, db_folder() / "data.db");
  tick(300ms);
  auto deferred = logs_.with_message("Marvis database read deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(LogRecorder::field(deferred[0], "error"), "用量数据库尚未就绪");
  // Had the mark stayed past row 2, the retry would skip that event and it would be lost.
  EXPECT_EQ(monitor_->state().event_watermark, 1);  // restored
  store_.set_registered(true);
  tick(300ms);
  EXPECT_EQ(store_.event_ids(), (std::vector<std::string>{"marvis-monitor:s1", "marvis-monitor:f1"}));
}

TEST_F(MarvisMonitorTest, TheSwitchOffDropsTaskEventsButUsageIsStillCollected) {
  make();
  told_.switch_on = false;
  db_->event(1, "s1", "c1", "r1", "RUN_STARTED", "{}", "t", 1);
  db_->usage(1, "2024-05-01", "c1", "m", 1, 1, 0, 0, 2);
  tick();
  db_->event(2, "s2", "c1", "r2", "RUN_STARTED", "{}", "t", 1);
  notice(ChangeKind::modify, db_folder() / "data.db");
  // With the switch off the pass still reads the events and succeeds, so the monitor's state moves
  // past them. They are dropped, not held back, which is why only s3 arrives once the switch is on
  // again.
  tick(300ms);
  EXPECT_TRUE(store_.event_ids().empty());
  EXPECT_EQ(store_.usage_rows(), 1);
  EXPECT_EQ(told_.usage_updates, 1);
  EXPECT_EQ(told_.broadcasts, 0);
  told_.switch_on = true;
  db_->event(3, "s3", "c1", "r3", "RUN_STARTED", "{}", "t", 1);
  notice(ChangeKind::modify, db_folder() / "data.db");
  tick(300ms);
  EXPECT_EQ(store_.event_ids(), (std::vector<std::string>{"marvis-monitor:s3"}));
}

TEST_F(MarvisMonitorTest, EventsAppliedBeforeAFailedUsageWriteAreBroadcastAndNotRepeated) {
  make();
  tick();
  // A stored row that claims the same Marvis event under another id makes the insert fail.
  store_.with_store([](TaskStore& s) {
    UsageRecord clash;
    clash.id = "other";
    clash.source = TaskSource::marvis;
    clash.external_event_id = "marvis:c1:1";
    clash.occurred_at = "2024-05-01T00:00:00.000Z";
    clash.local_date = "2024-05-01";
    clash.total_tokens = 1;
    clash.collection_method = "marvis-sqlite";
    clash.accuracy = "exact";
    // An error and a row that was not inserted both fail here, so the clash is known to be in
    // place.
    ASSERT_TRUE(insert_usage_record(s, clash).value_or(false));
  });
  db_->event(1, "s1", "c1", "r1", "RUN_STARTED", "{}", "t", 1);
  db_->usage(1, "2024-05-01", "c1", "m", 1, 1, 0, 0, 2);
  notice(ChangeKind::modify, db_folder() / "data.db");
  // Events are applied before usage rows, so s1 is stored and broadcast although the pass then
  // fails on the usage row.
  tick(300ms);
  EXPECT_EQ(told_.last_status().first, "error");
  EXPECT_EQ(store_.event_ids(), (std::vector<std::string>{"marvis-monitor:s1"}));
  EXPECT_EQ(told_.broadcasts, 1);  // the panel shows the started task now
  EXPECT_EQ(told_.usage_updates, 0);
  tick(300ms);  // the retry reads the rows again; the event is a duplicate
  // Applying a duplicate reports no change, so the retry, which fails on the same usage row, sends
  // no second broadcast.
  EXPECT_EQ(told_.broadcasts, 1);
}

TEST_F(MarvisMonitorTest, WithoutMarvisTheWatchStartsAboveAndMovesOnceTheFoldersAppear) {
  make(false);
  const fs::path above = quillmoth::testing::test_root();
  EXPECT_EQ(monitor_->watch_target(), above);
  EXPECT_FALSE(monitor_->pass_pending());
  // The start dates the last folder check a second back, so this tick at 100 ms makes one; the
  // next is due at 1100 ms.
  tick();
  EXPECT_EQ(told_.last_status(), (std::pair<std::string, std::string>{"missing", "未找到 Marvis 用量数据库"}));
  notice(ChangeKind::create, above / "marvis");  // any change while an ancestor is watched
  EXPECT_TRUE(monitor_->pass_pending());
  db_ = std::make_unique<MarvisDbFixture>();
  db_->event(1, "s1", "c1", "r1", "RUN_STARTED", "{}", "t", 1);
  // The pass does not wait for the watch to move: the file exists and a pass is pending, so the
  // row is already read at this tick.
  tick(100ms);  // the folder check ran at the first tick; the next comes a second later
  EXPECT_EQ(monitor_->watch_target(), above);
  // Both folders exist by now, and the database folder is looked for first, so the watch goes
  // there without stopping at the Marvis folder.
  tick(900ms);
  EXPECT_EQ(monitor_->watch_target(), db_folder());
  EXPECT_TRUE(monitor_->watching_database_folder());
  EXPECT_EQ(watchers_.watched().back(), (std::pair<fs::path, bool>{db_folder(), false}));
  EXPECT_EQ(store_.event_ids(), (std::vector<std::string>{"marvis-monitor:s1"}));
}

TEST_F(MarvisMonitorTest, ADeletedDatabaseIsMissingUntilItComesBackAndWatcherErrorsAskForAPass) {
  make();
  tick();
  db_->close();
  fs::remove(db_->path());
  notice(ChangeKind::remove, db_->path());
  tick(300ms);
  EXPECT_EQ(told_.last_status().first, "missing");
  // No pass can run without the file, and the pending one is kept, so the database is read when it
  // returns without a further notice.
  EXPECT_TRUE(monitor_->pass_pending());
  db_->create();
  tick(100ms);
  EXPECT_EQ(told_.last_status().first, "watching");
  // The error is handled before the kind and the paths are looked at, so the empty path list does
  // not matter.
  monitor_->on_notice(ChangeNotice{ChangeKind::any, {}, std::string("inotify event queue overflowed")});
  EXPECT_EQ(told_.last_status(), (std::pair<std::string, std::string>{"error", "Marvis 日志监听异常，将自动重试"}));
  EXPECT_EQ(logs_.with_message("Marvis watcher error").size(), 1u);
  EXPECT_TRUE(monitor_->pass_pending());
  tick(300ms);
  EXPECT_EQ(told_.last_status().first, "watching");
}

// Real time, real inotify: a row Marvis writes reaches the panel within a pass spacing
// and a tick.
TEST(MarvisMonitorInotify, ANewRowReachesTheStoreSoonAfterItIsWritten) {
  MarvisDbFixture m;
  // In this mode a commit goes to the write-ahead file first, so the notice to react to is one for
  // "data.db-wal".
  m.exec("PRAGMA journal_mode=WAL");
  StoreHarness store;
  Told told;
  platform::FakeKnownFolders folders;
  folders.vars["MARVIS_HOME"] = m.home().string();
  auto watchers = platform::make_system_directory_watchers();
  std::atomic<int> broadcasts{0};
  auto services = services_of(told, store);
  services.broadcast_task_list = [&] { ++broadcasts; };
  auto monitor = start_marvis_monitor(folders, *watchers, services);
  ASSERT_TRUE(monitor.has_value()) << monitor.error();
  // Checks every 5 ms, and once more after the limit, so a condition met during the last sleep
  // still counts.
  auto wait_for = [](auto&& done, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
  };
  ASSERT_TRUE(wait_for([&] { return told.last_status().first == "watching"; }, 3000ms));
  // Lets the spacing after the first pass run out, so the measured time does not include waiting
  // for it.
  std::this_thread::sleep_for(300ms);
  const auto written = std::chrono::steady_clock::now();
  m.event(1, "s1", "c1", "r1", "RUN_STARTED", "{}", "2024-05-01T10:00:00Z", 1);
  ASSERT_TRUE(wait_for([&] { return broadcasts.load() > 0; }, 3000ms));
  const auto latency = std::chrono::steady_clock::now() - written;
  EXPECT_LT(latency, 1000ms);  // the 250 ms spacing, with room for a slow machine
  EXPECT_EQ(store.event_ids(), (std::vector<std::string>{"marvis-monitor:s1"}));
  // Over unchanged files the monitor's own reading asks for no further pass (after the
  // one or two passes that follow a change).
  std::this_thread::sleep_for(1000ms);
  // Every successful pass sets the status, even to the same text, so this count shows whether
  // passes still run. The 700 ms that follow would hold at least two at the 250 ms spacing.
  const std::size_t statuses = told.status_count();
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(told.status_count(), statuses);
  bool named = false;
  // Linux lists a process's threads here, each with its name in "comm". This has to come before
  // the stop, which joins the thread and so removes its entry.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == kMarvisMonitorThreadName) named = true;
  }
  EXPECT_TRUE(named);
  (*monitor)->stop();
}

// Marvis closed: its write-ahead files are gone, and the monitor's own read-only passes
// must not keep asking for more passes.
TEST(MarvisMonitorInotify, AClosedWalDatabaseIsReadWithoutPassesFeedingThemselves) {
  MarvisDbFixture m;
  m.exec("PRAGMA journal_mode=WAL");
  m.event(1, "s1", "c1", "r1", "RUN_STARTED", "{}", "2024-05-01T10:00:00Z", 1);
  m.close();
  StoreHarness store;
  Told told;
  platform::FakeKnownFolders folders;
  folders.vars["MARVIS_HOME"] = m.home().string();
  auto watchers = platform::make_system_directory_watchers();
  auto monitor = start_marvis_monitor(folders, *watchers, services_of(told, store));
  ASSERT_TRUE(monitor.has_value()) << monitor.error();
  // A fixed wait, long enough for the first pass and for several more if passes fed themselves.
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(store.event_ids(), (std::vector<std::string>{"marvis-monitor:s1"}));
  EXPECT_EQ(told.last_status().first, "watching");
  const std::size_t statuses = told.status_count();
  std::this_thread::sleep_for(700ms);
  // A pass that took its own opening and closing of the database files for a change would have
  // raised this count.
  EXPECT_EQ(told.status_count(), statuses);
  (*monitor)->stop();
}

}  // namespace
}  // namespace quillmoth::monitors
