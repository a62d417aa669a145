/*
 * Checks the Codex monitor from the files it reads to the task events it applies, against a
 * temporary Codex home and a recording store. The early tests cover the pure parts: finding the
 * home and the state database, opening it, and cutting a replay down. The fixture tests write
 * rollout lines and thread rows, feed notices straight to the monitor or run its bootstrap, then
 * compare event ids, tasks, cursors and log records. State builds up inside a test, because one
 * monitor keeps its cursors from notice to notice, so the order of appends and notices is part of
 * what is checked. The last two tests go through start_codex_monitor with fake watchers, and the
 * final one waits on the monitor's own thread.
 */
#include "monitors/codex/codex_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "codex_test_fixture.h"
#include "fake/directory_watcher_fake.h"
#include "fake/known_folders_fake.h"
#include "base/timestamps.h"
#include "base/util/log.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ChangeKind;
using platform::ChangeNotice;
using testing::CodexHomeFixture;
using testing::event_line;
using testing::RecordingStore;
using testing::session_meta_line;
using testing::ThreadRow;
using testing::tool_output_line;
using testing::environment_context_line;
using testing::user_item_line;
using testing::user_message_line;

constexpr const char* kA = "a1111111-1111-4111-8111-111111111111";
constexpr const char* kB = "b2222222-2222-4222-8222-222222222222";

// 2026-05-07T12:00:00Z, the clock of every bootstrap here.
const auto kNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1778155200000));
// The same instant as kNow, for the millisecond column of the thread rows; change the two
// together, or rows move in or out of the bootstrap window.
constexpr std::int64_t kNowMs = 1778155200000;

// The whole event id, e.g. "codex-monitor:" + kA + ":t1:started:2026-05-07T11:00:00.000Z". It is
// built from thread, turn, kind and line time, so reading a line again gives the same id and the
// store can tell a repeat.
std::string prefixed(const char* id, const std::string& rest) { return std::string("codex-monitor:") + id + ":" + rest; }

// Gives each test its own Codex home, store and log capture. The monitor is made on first use, so
// a test can lay out files, the database and the switch before it exists.
class CodexMonitorTest : public ::testing::Test {
 protected:
  // The level goes down to debug because a deferred read is logged at debug, and a test looks for
  // that record.
  void SetUp() override {
    previous_sink_ = log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(log_mutex_);
      logs_.push_back(r);
    });
    log::set_min_level(log::Level::debug);
  }
  void TearDown() override {
    // The monitor goes first, while the sink and the members it writes to are alive. logs_ and
    // log_mutex_ are declared after monitor_, so without this they would be destroyed before it.
    monitor_.reset();
    // The installed sink captures this fixture and must not outlive it.
    log::set_sink(previous_sink_);
    log::set_min_level(log::Level::info);
  }

  // Returns the same monitor for the whole test, so cursors, pending events and known threads
  // carry over from one notice to the next.
  CodexMonitor& monitor() {
    if (!monitor_) monitor_ = std::make_unique<CodexMonitor>(home_.root(), store_.services());
    return *monitor_;
  }
  // Calls the monitor directly on the test's thread, so the result can be checked at once, with no
  // watcher and no waiting.
  void notice(ChangeKind kind, const fs::path& path) { monitor().on_notice(ChangeNotice{kind, {path}, std::nullopt}); }

  // The records of a message, as "level field=value ..." texts.
  std::vector<log::Record> logged(std::string_view message) {
    // The sink can be called from the monitor's thread as well, so reads of logs_ take the same
    // lock as its writes.
    std::lock_guard lock(log_mutex_);
    std::vector<log::Record> out;
    for (const auto& r : logs_)
      if (r.message == message) out.push_back(r);
    return out;
  }
  // Returns "(absent)" for a missing key, which keeps a field that was not logged apart from one
  // logged empty.
  static std::string field(const log::Record& r, std::string_view key) {
    for (const auto& f : r.fields)
      if (f.key == key) return f.value;
    return "(absent)";
  }

  CodexHomeFixture home_;
  RecordingStore store_;
  std::unique_ptr<CodexMonitor> monitor_;

 private:
  log::Sink previous_sink_;
  std::mutex log_mutex_;
  std::vector<log::Record> logs_;
};

// With neither a home folder nor CODEX_HOME there is no answer; otherwise the variable wins over
// ".codex" in the home folder.
TEST(CodexHome, FromTheVariableOrTheProfile) {
  platform::FakeKnownFolders folders;
  EXPECT_FALSE(codex_home_dir(folders));
  folders.home = "/home/u";
  EXPECT_EQ(codex_home_dir(folders), fs::path("/home/u/.codex"));
  folders.vars["CODEX_HOME"] = "/opt/codex-home";
  EXPECT_EQ(codex_home_dir(folders), fs::path("/opt/codex-home"));
  // A variable set to empty still counts as set: the result is an empty path, not the fallback to
  // /home/u/.codex.
  folders.vars["CODEX_HOME"] = "";
  EXPECT_EQ(codex_home_dir(folders), fs::path(""));
}

TEST(CodexStateDb, NamesAndTheLargestNumber) {
  // Leading zeros and one plus sign are accepted, and the number must fit 32 bits: 4294967295
  // passes, 4294967296 does not. The name has to end right after ".sqlite", which keeps out the
  // -wal companion.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> names = {
      {"state_5.sqlite", 5},          {"state_05.sqlite", 5},         {"state_+7.sqlite", 7},
      {"state_4294967295.sqlite", 4294967295u}, {"state_4294967296.sqlite", std::nullopt},
      {"state_.sqlite", std::nullopt}, {"state_+.sqlite", std::nullopt}, {"state_x.sqlite", std::nullopt},
      {"state_-1.sqlite", std::nullopt}, {"state_1 .sqlite", std::nullopt}, {"state_5.sqlite-wal", std::nullopt},
      {"logs_2.sqlite", std::nullopt},
  };
  for (const auto& [name, n] : names) EXPECT_EQ(parse_state_db_name(name), n) << name;

  CodexHomeFixture home;
  EXPECT_FALSE(find_codex_state_db(home.root()));
  // The numbers are compared as numbers: 10 beats 7 and 2, though as text "state_2" sorts after
  // "state_10". The names that do not parse are there to be passed over.
  for (const char* f : {"state_2.sqlite", "state_10.sqlite", "state_x.sqlite", "state_4294967296.sqlite",
                        "state_.sqlite", "state_+7.sqlite", "state_10.sqlite-wal"}) {
    CodexHomeFixture::append(home.root() / f, "");
  }
  auto found = find_codex_state_db(home.root());
  ASSERT_TRUE(found);
  EXPECT_EQ(found->number, 10u);
  EXPECT_EQ(found->path, home.root() / "state_10.sqlite");
  // A folder that does not exist gives no database rather than an error.
  EXPECT_FALSE(find_codex_state_db(home.root() / "missing"));
}

TEST(CodexStateDb, OpensReadOnly) {
  CodexHomeFixture home;
  home.write_threads({{kA, "/r.jsonl", std::nullopt, "t"}});
  auto db = open_codex_state_db(home.root() / "state_5.sqlite");
  ASSERT_TRUE(db) << db.error();
  // The refusal has to come from SQLite itself, so a write is tried instead of trusting how the
  // file was opened.
  auto write = db->exec("CREATE TABLE mine (x)");
  ASSERT_FALSE(write);
  EXPECT_NE(write.error().text().find("readonly"), std::string::npos) << write.error();
  EXPECT_FALSE(open_codex_state_db(home.root() / "state_9.sqlite"));  // never created
  // Codex closed its database cleanly; reading it leaves no -wal or -shm in its home.
  auto threads = query_codex_thread(*db, kA);
  // Two checks in one: the query succeeded, and it found a row for kA.
  ASSERT_TRUE(threads && *threads);
  // Assigning an error destroys the open connection, so the two checks below see the folder as it
  // is after the close.
  db = fail("closed");
  EXPECT_FALSE(fs::exists(home.root() / "state_5.sqlite-wal"));
  EXPECT_FALSE(fs::exists(home.root() / "state_5.sqlite-shm"));
}

// Keeps the latest turn: its start, the last progress after that start, and its end if there is
// one. Whatever has no start before it is dropped, so a lone completion reduces to nothing.
TEST(CodexBootstrap, ReducesEachThreadToStartProgressAndEnd) {
  using K = RolloutEventKind;
  // All events share turn "t", so these cases rest on the kinds and their order, not on turn ids.
  auto e = [](const char* ts, K k) { return RolloutEvent{ts, "t", k}; };
  // Pairs of input and expected output. In the first, progress at 2 gives way to progress at 3; in
  // the fourth, the start at 3 discards the finished turn before it.
  const std::vector<std::pair<std::vector<RolloutEvent>, std::vector<RolloutEvent>>> cases = {
      {{e("1", K::started), e("2", K::progress), e("3", K::progress), e("4", K::completed)},
       {e("1", K::started), e("3", K::progress), e("4", K::completed)}},
      {{e("1", K::completed)}, {}},
      {{e("1", K::progress), e("2", K::started)}, {e("2", K::started)}},
      {{e("1", K::started), e("2", K::completed), e("3", K::started), e("4", K::progress)},
       {e("3", K::started), e("4", K::progress)}},
      {{e("1", K::started), e("2", K::cancelled)}, {e("1", K::started), e("2", K::cancelled)}},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(reduce_bootstrap_events(in), out);
}

TEST_F(CodexMonitorTest, BootstrapReplaysRecentUserThreadsOnce) {
  fs::path a = home_.rollout_path(kA), b = home_.rollout_path(kB);
  // Three threads that must not be replayed, each for its own reason: too old, a subagent's, and
  // one whose rollout file is not written.
  fs::path old = home_.rollout_path("c3333333-3333-4333-8333-333333333333");
  fs::path sub = home_.rollout_path("d4444444-4444-4444-8444-444444444444");
  fs::path missing = home_.rollout_path("e5555555-5555-4555-8555-555555555555");
  // The tool output and completion lines carry no turn id, yet their events are expected under t1:
  // they belong to the turn opened by the last task_started line.
  const std::string turn = event_line("2026-05-07T11:00:00.000Z", "task_started", "t1") +
                           tool_output_line("2026-05-07T11:00:01.000Z") + tool_output_line("2026-05-07T11:00:02.000Z") +
                           tool_output_line("2026-05-07T11:00:03.000Z") +
                           event_line("2026-05-07T11:00:04.000Z", "task_complete");
  home_.append(a, session_meta_line(kA, "/work/shop") + turn);
  home_.append(b, session_meta_line(kB, "/work/b") + event_line("2026-05-07T11:00:05.000Z", "task_complete", "t9"));
  for (const fs::path& p : {old, sub}) home_.append(p, turn);
  // The last column is measured against the window. The "Old" row lies 86,400,001 ms before kNow,
  // one millisecond more than a day, so it tests the edge.
  home_.write_threads({
      {kA, a, std::nullopt, "Refactor checkout", "/work/shop", "user", kNowMs - 1000},
      {kB, b, std::nullopt, "Only an end", "/work/b", "user", kNowMs - 2000},
      {"c3333333-3333-4333-8333-333333333333", old, std::nullopt, "Old", "/w", "user", kNowMs - 86'400'001},
      {"d4444444-4444-4444-8444-444444444444", sub, std::nullopt, "Sub", "/w", "subagent", kNowMs},
      {"e5555555-5555-4555-8555-555555555555", missing, std::nullopt, "Gone", "/w", "user", kNowMs},
  });

  monitor().bootstrap(kNow);
  EXPECT_EQ(store_.event_ids(kA),
            (std::vector<std::string>{prefixed(kA, "t1:started:2026-05-07T11:00:00.000Z"),
                                      prefixed(kA, "t1:progress:2026-05-07T11:00:03.000Z"),
                                      prefixed(kA, "t1:completed:2026-05-07T11:00:04.000Z")}));
  auto task = store_.task(kA);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->status, TaskStatus::completed);
  EXPECT_EQ(task->title, "Refactor checkout");
  EXPECT_EQ(store_.tasks().size(), 1u);  // b had no start; the others are out of the window
  EXPECT_EQ(store_.broadcasts, 1);  // the replay is one pass: one broadcast

  // Each replayed thread keeps a cursor at its end with its thread; the unreadable one none.
  EXPECT_EQ(monitor().cursors().size(), 2u);
  auto cursor = monitor().cursors().find(a);
  ASSERT_TRUE(cursor);
  // The cursor stands at the end of the file although only three of its five events were applied;
  // the reduction limits what is sent, not what is read.
  EXPECT_EQ(cursor->offset, fs::file_size(a));
  ASSERT_TRUE(cursor->thread);
  EXPECT_EQ(cursor->thread->title, "Refactor checkout");
  EXPECT_TRUE(cursor->pending.empty());
  EXPECT_FALSE(monitor().cursors().find(missing));

  // A second start over the same files adds nothing: the same lines give the same ids.
  CodexMonitor second(home_.root(), store_.services());
  second.bootstrap(kNow);
  EXPECT_EQ(store_.event_ids(kA).size(), 3u);
  EXPECT_EQ(store_.broadcasts, 1);

  // Lines appended after the bootstrap are read from where it stopped.
  home_.append(a, event_line("2026-05-07T12:00:01.000Z", "task_started", "t2"));
  notice(ChangeKind::modify, a);
  EXPECT_EQ(store_.event_ids(kA).size(), 4u);
  EXPECT_EQ(store_.task(kA)->status, TaskStatus::running);
}

// Limits the replay by count, with all 70 threads well inside the time window.
TEST_F(CodexMonitorTest, BootstrapTakesTheSixtyFourNewestThreads) {
  std::vector<ThreadRow> rows;
  for (int i = 0; i < 70; ++i) {
    std::string id = fmt::format("{:08d}-0000-4000-8000-000000000000", i);
    fs::path p = home_.rollout_path(id);
    home_.append(p, event_line("2026-05-07T11:00:00.000Z", "task_started", "t"));
    // A higher i is a newer thread, from kNowMs - 70 up to kNowMs - 1. The 64 newest are therefore
    // 6 to 69, which is why 5 has no cursor below and 6 has one.
    rows.push_back({id, p, std::nullopt, "T", "/w", "user", kNowMs - 70 + i});
  }
  home_.write_threads(rows);
  monitor().bootstrap(kNow);
  EXPECT_EQ(store_.tasks().size(), 50u);  // the task list shows 50
  EXPECT_EQ(monitor().cursors().size(), 64u);
  EXPECT_FALSE(monitor().cursors().find(home_.rollout_path("00000005-0000-4000-8000-000000000000")));
  EXPECT_TRUE(monitor().cursors().find(home_.rollout_path("00000006-0000-4000-8000-000000000000")));
}

TEST_F(CodexMonitorTest, AnUnusableStateDatabaseReplaysNothingAndTheMonitorGoesOn) {
  fs::path a = home_.rollout_path(kA);
  home_.append(a, session_meta_line(kA, "/work/shop") + event_line("2026-05-07T11:00:00.000Z", "task_started", "t1"));
  const fs::path db = home_.root() / "state_5.sqlite";
  struct Case {
    const char* name;
    // Puts the database into the state under test; it runs after the file of the case before has
    // been removed.
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}},
      {"corrupt", [&] { CodexHomeFixture::append(db, std::string(4096, '\x5a')); }},
      {"other schema", [&] { testing::run_sql(db, "CREATE TABLE threads (id TEXT, title TEXT)"); }},
      {"wrong column type",
       [&] {
         home_.write_threads({{kA, a, std::nullopt, "T", "/w", "user", kNowMs}});
         // Puts a blob where the rollout path should be text, so the table has the right columns
         // but a row that cannot be read.
         testing::run_sql(db, "UPDATE threads SET rollout_path = X'2F72'");
       }},
  };
  for (const auto& c : cases) {
    fs::remove(db);
    c.make();
    // A new monitor for each case, so its cursor count starts at zero. The store is shared, so
    // applies staying at 0 covers the earlier cases too.
    CodexMonitor m(home_.root(), store_.services());
    m.bootstrap(kNow);
    EXPECT_EQ(store_.applies, 0) << c.name;
    EXPECT_EQ(m.cursors().size(), 0u) << c.name;
  }
  // Without a usable database the first line still names the thread.
  notice(ChangeKind::create, a);
  // The database from the last case is still in place and still unusable, so the thread comes from
  // the session_meta line, which gives an id but no title; the task gets the placeholder title.
  EXPECT_EQ(store_.event_ids(kA), (std::vector<std::string>{prefixed(kA, "t1:started:2026-05-07T11:00:00.000Z")}));
  EXPECT_EQ(store_.task(kA)->title, "未命名任务");
}

TEST_F(CodexMonitorTest, ALockedStateDatabaseIsWaitedForThenGivenUp) {
  fs::path a = home_.rollout_path(kA);
  home_.append(a, event_line("2026-05-07T11:00:00.000Z", "task_started", "t1"));
  home_.write_threads({{kA, a, std::nullopt, "T", "/w", "user", kNowMs}});
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((home_.root() / "state_5.sqlite").c_str(), &writer), SQLITE_OK);
  // The rollback journal matters here: in WAL mode a writer would not block readers, and the
  // bootstrap would have nothing to wait for.
  ASSERT_EQ(sqlite3_exec(writer, "PRAGMA journal_mode=DELETE; BEGIN EXCLUSIVE; UPDATE threads SET title = 'x';",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  auto started = std::chrono::steady_clock::now();
  monitor().bootstrap(kNow);
  auto waited = std::chrono::steady_clock::now() - started;
  // The bootstrap holds out for about five seconds before it gives up, so this test takes at least
  // that long to run.
  EXPECT_GE(waited, 4900ms);
  EXPECT_EQ(store_.applies, 0);
  // Rolling back also undoes the change of title to 'x', so the notice below finds the title "T".
  sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(writer);
  // Free again: the next notice finds the thread in the database.
  notice(ChangeKind::modify, a);
  EXPECT_EQ(store_.task(kA)->title, "T");
}

// A notice is followed up when its path is an existing regular file named rollout-*.jsonl and its
// kind can mean new content. Each notice in the first part fails one of these conditions.
TEST_F(CodexMonitorTest, NoticesThatNameNoRolloutReadNothing) {
  fs::path a = home_.rollout_path(kA);
  home_.append(a, session_meta_line(kA, "/w") + event_line("2026-05-07T11:00:00.000Z", "task_started", "t1"));
  fs::path json = a.parent_path() / ("rollout-x-" + std::string(kA) + ".json");
  fs::path other = a.parent_path() / (std::string("session-") + kA + ".jsonl");
  // Both files hold lines that would make events, so a wrong match on the extension or the prefix
  // would show up in the counts.
  CodexHomeFixture::append(json, session_meta_line(kA, "/w") + event_line("x", "task_started"));
  CodexHomeFixture::append(other, session_meta_line(kA, "/w") + event_line("y", "task_started"));
  fs::create_directories(a.parent_path() / "rollout-folder.jsonl");
  notice(ChangeKind::create, a.parent_path());
  notice(ChangeKind::create, a.parent_path() / "rollout-folder.jsonl");
  notice(ChangeKind::create, json);
  notice(ChangeKind::create, other);
  notice(ChangeKind::modify, a.parent_path() / ("rollout-gone-" + std::string(kB) + ".jsonl"));
  for (ChangeKind k : {ChangeKind::remove, ChangeKind::access, ChangeKind::other, ChangeKind::rename_from}) notice(k, a);
  EXPECT_EQ(monitor().cursors().size(), 0u);
  EXPECT_EQ(store_.applies, 0);

  // A notice with an error and no paths is logged as a warning and reads no file.
  monitor().on_notice(ChangeNotice{ChangeKind::any, {}, "inotify event queue overflowed; notices were lost"});
  auto warned = logged("Codex rollout watcher error");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, log::Level::warn);
  EXPECT_EQ(field(warned[0], "error"), "inotify event queue overflowed; notices were lost");

  // Each kind that can mean new content reads the file; one notice naming it twice
  // applies each event once.
  for (ChangeKind k : {ChangeKind::any, ChangeKind::create, ChangeKind::modify, ChangeKind::close_write,
                       ChangeKind::rename_to}) {
    // The first read leaves the cursor at the end of the file, so the later paths and notices find
    // nothing new and applies stays at 1.
    monitor().on_notice(ChangeNotice{k, {a, a}, std::nullopt});
  }
  EXPECT_EQ(store_.event_ids(kA).size(), 1u);
  EXPECT_EQ(store_.applies, 1);
}

TEST_F(CodexMonitorTest, EventsWaitUntilTheThreadIsKnownThenApplyInOrder) {
  fs::path a = home_.rollout_path(kA);
  // No session_meta line and no database: the thread is unknown.
  home_.append(a, event_line("2026-05-07T11:00:00.000Z", "task_started", "t1") +
                      event_line("2026-05-07T11:00:04.000Z", "task_complete"));
  notice(ChangeKind::create, a);
  EXPECT_EQ(store_.applies, 0);
  // The lines have been read and the cursor is past them, so the pending list is what keeps these
  // two events from being lost.
  EXPECT_EQ(monitor().cursors().find(a)->pending.size(), 2u);

  home_.write_threads({{kA, a, std::nullopt, "Ship it", "D:\\work\\app", "user", kNowMs}});
  home_.append(a, event_line("2026-05-07T11:01:00.000Z", "task_started", "t2"));
  // This notice looks the thread up again, finds it in the database, and applies the two waiting
  // events before the new t2 start. In another order the task would not end up running.
  notice(ChangeKind::modify, a);
  EXPECT_EQ(store_.event_ids(kA), (std::vector<std::string>{prefixed(kA, "t1:started:2026-05-07T11:00:00.000Z"),
                                                            prefixed(kA, "t1:completed:2026-05-07T11:00:04.000Z"),
                                                            prefixed(kA, "t2:started:2026-05-07T11:01:00.000Z")}));
  EXPECT_TRUE(monitor().cursors().find(a)->pending.empty());
  auto task = store_.task(kA);
  EXPECT_EQ(task->title, "Ship it");
  EXPECT_EQ(task->status, TaskStatus::running);

  // A thread that is not the user's never gets one: its events stay pending.
  fs::path s = home_.rollout_path(kB);
  home_.append(s, session_meta_line(kB, "/w", "subagent") + event_line("x", "task_started", "t"));
  home_.write_threads({{kB, s, std::nullopt, "Sub", "/w", "subagent", kNowMs}});
  notice(ChangeKind::create, s);
  // The session_meta line and the database row both say subagent, so neither source can supply the
  // thread.
  EXPECT_EQ(monitor().cursors().find(s)->pending.size(), 1u);
  EXPECT_TRUE(store_.event_ids(kB).empty());
}

TEST_F(CodexMonitorTest, ARunningThreadCodexHasNotNamedIsTitledByItsFirstPrompt) {
  fs::path a = home_.rollout_path(kA);
  home_.append(a, session_meta_line(kA, "/work/app") + event_line("2026-05-07T11:00:00.000Z", "task_started", "t1"));
  notice(ChangeKind::create, a);
  EXPECT_EQ(store_.task(kA)->title, "未命名任务");

  // An empty prompt (pictures only) names nothing; the first one with text does, while
  // the turn still runs, and a later prompt does not rename it.
  home_.append(a, user_message_line("2026-05-07T11:00:00.500Z", "  ") +
                      user_message_line("2026-05-07T11:00:01.000Z", "  修复登录页的验证码倒计时\n细节见 issue") +
                      user_message_line("2026-05-07T11:00:02.000Z", "再加一个测试"));
  // The title is the first line of the first prompt with text, trimmed: the leading spaces and
  // everything after the line break are left out.
  notice(ChangeKind::modify, a);
  auto task = store_.task(kA);
  EXPECT_EQ(task->title, "修复登录页的验证码倒计时");
  EXPECT_EQ(task->status, TaskStatus::running);
  // A prompt also counts as progress of the running turn, so the newest event carries the time of
  // the last prompt, even though that prompt did not change the title.
  EXPECT_EQ(store_.event_ids(kA).back(), prefixed(kA, "t1:progress:2026-05-07T11:00:02.000Z"));

  // Codex's own name wins once it has one.
  home_.write_threads({{kA, a, std::nullopt, "Fix the code countdown", "/work/app", "user", kNowMs}});
  home_.append(a, event_line("2026-05-07T11:00:09.000Z", "task_complete"));
  notice(ChangeKind::modify, a);
  task = store_.task(kA);
  EXPECT_EQ(task->title, "Fix the code countdown");
  EXPECT_EQ(task->status, TaskStatus::completed);
}

// Newer Codex writes no "user_message" event: the prompt is a completed UserMessage item,
// after its context blocks, which are user-role messages of the model's input.
TEST_F(CodexMonitorTest, ARunningThreadIsTitledByAPromptWrittenAsACompletedItem) {
  fs::path a = home_.rollout_path(kA);
  home_.append(a, session_meta_line(kA, "/work/app") + event_line("2026-05-07T11:00:00.000Z", "task_started", "t1"));
  notice(ChangeKind::create, a);
  // This context block has the user role but is not something the user typed, so it must not
  // become the title.
  home_.append(a, environment_context_line("2026-05-07T11:00:00.100Z"));
  notice(ChangeKind::modify, a);
  EXPECT_EQ(store_.task(kA)->title, "未命名任务");

  // The item's text follows the same rule as a user_message event: its first line, trimmed,
  // becomes the title.
  home_.append(a, user_item_line("2026-05-07T11:00:00.500Z", "  整理发布说明\n附上链接", "t1"));
  notice(ChangeKind::modify, a);
  auto task = store_.task(kA);
  EXPECT_EQ(task->title, "整理发布说明");
  EXPECT_EQ(task->status, TaskStatus::running);
  EXPECT_EQ(store_.event_ids(kA).back(), prefixed(kA, "t1:progress:2026-05-07T11:00:00.500Z"));
}

TEST_F(CodexMonitorTest, TheSwitchIsReadAtEveryApplyAndDroppedEventsStayDropped) {
  fs::path a = home_.rollout_path(kA);
  home_.append(a, session_meta_line(kA, "/w") + event_line("2026-05-07T11:00:00.000Z", "task_started", "t1"));
  store_.switch_on = false;
  // With the switch off the file is still read and the cursor moves on; only the event is dropped.
  // That is why the notice after switching on finds nothing to apply.
  notice(ChangeKind::create, a);
  store_.switch_on = true;
  notice(ChangeKind::modify, a);
  EXPECT_TRUE(store_.event_ids(kA).empty());
  home_.append(a, event_line("2026-05-07T11:00:04.000Z", "task_complete"));
  notice(ChangeKind::modify, a);
  // The completion is applied under t1 though its own line names no turn, so the monitor kept the
  // turn from the start it dropped.
  EXPECT_EQ(store_.event_ids(kA), (std::vector<std::string>{prefixed(kA, "t1:completed:2026-05-07T11:00:04.000Z")}));
}

TEST_F(CodexMonitorTest, AStoreFailureIsLoggedAndNotRetried) {
  fs::path a = home_.rollout_path(kA);
  home_.append(a, session_meta_line(kA, "/w") + event_line("", "task_started", "t1"));  // no time: refused
  notice(ChangeKind::create, a);
  auto warned = logged("Codex monitor event failed");
  ASSERT_EQ(warned.size(), 1u);
  // The id ends in a colon because the line's time, its last part, is empty.
  EXPECT_EQ(field(warned[0], "event_id"), prefixed(kA, "t1:started:"));
  EXPECT_NE(field(warned[0], "error"), "(absent)");
  // The refused line is behind the cursor, so a second notice does not try it again and no second
  // warning appears.
  notice(ChangeKind::modify, a);
  EXPECT_EQ(logged("Codex monitor event failed").size(), 1u);
  EXPECT_EQ(store_.broadcasts, 0);

  // Without a registered store the event is dropped without a word.
  CodexMonitorServices none = store_.services();
  // An empty optional means there is no store, which is kept apart from a store that reports an
  // error; only the error is logged.
  none.apply_event = [](const TaskEvent&) { return std::optional<ApplyOutcome>{}; };
  apply_codex_monitor_event(none, CodexThread{kA, a, std::nullopt, std::nullopt},
                            RolloutEvent{"2026-05-07T11:00:00.000Z", "t1", RolloutEventKind::started});
  EXPECT_EQ(logged("Codex monitor event failed").size(), 1u);
}

TEST_F(CodexMonitorTest, AReadFailureAppliesWhatCameBeforeAndIsRetriedAtTheLine) {
  fs::path a = home_.rollout_path(kA);
  // The bytes before "broken" are not valid UTF-8. The completion after them shows whether reading
  // gets past the bad line.
  home_.append(a, session_meta_line(kA, "/w") + event_line("2026-05-07T11:00:00.000Z", "task_started", "t1") +
                      "\xc0\xaf broken\n" + event_line("2026-05-07T11:00:04.000Z", "task_complete"));
  notice(ChangeKind::create, a);
  // The start before the bad line is applied at once, while the completion behind it has to wait.
  EXPECT_EQ(store_.event_ids(kA).size(), 1u);
  auto deferred = logged("Codex rollout read deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(deferred[0].level, log::Level::debug);
  EXPECT_EQ(field(deferred[0], "file"), a.string());
  EXPECT_EQ(field(deferred[0], "error"), "stream did not contain valid UTF-8");

  notice(ChangeKind::modify, a);
  // The second failure at the same line skips it, so one bad line costs one extra notice and does
  // not block the rest of the file.
  EXPECT_EQ(store_.event_ids(kA).size(), 2u);
  EXPECT_EQ(store_.task(kA)->status, TaskStatus::completed);
  EXPECT_EQ(logged("Codex rollout line skipped").size(), 1u);

  // A file cut back is read again from its start: nothing is applied twice.
  fs::resize_file(a, session_meta_line(kA, "/w").size() + event_line("2026-05-07T11:00:00.000Z", "task_started", "t1").size());
  // The cut falls right after the task_started line, below the stored offset. That start comes up
  // again with the id it had before, so the count stays at 2.
  notice(ChangeKind::modify, a);
  EXPECT_EQ(store_.event_ids(kA).size(), 2u);
  EXPECT_EQ(monitor().cursors().find(a)->offset, fs::file_size(a));
}

// There are three outcomes to tell apart: an error, success with no monitor because there is no
// home, and a running monitor.
TEST_F(CodexMonitorTest, StartWatchesTheFoldersThatExist) {
  platform::FakeKnownFolders folders;
  platform::FakeDirectoryWatchers watchers;
  auto started = start_codex_monitor(folders, watchers, store_.services());
  ASSERT_TRUE(started);
  EXPECT_FALSE(*started);  // no home at all

  // A home that does not exist yet: the nearest folder above it is watched, plainly.
  folders.vars["CODEX_HOME"] = (home_.root() / "nothing-here" / ".codex").string();
  started = start_codex_monitor(folders, watchers, store_.services());
  ASSERT_TRUE(started && *started);
  // The flag in each pair says whether subfolders are watched too. A folder that merely stands in
  // for a missing home is watched without them.
  EXPECT_EQ(watchers.watched(), (std::vector<std::pair<fs::path, bool>>{{home_.root(), false}}));
  started->reset();

  // A second home in a folder of its own, so that removing its sessions folder leaves home_ as it
  // was for the cases below.
  CodexHomeFixture archived_only(quillmoth::testing::test_root() / "archived-home");
  fs::remove(archived_only.root() / "sessions");
  fs::create_directories(archived_only.root() / "archived_sessions");
  folders.vars["CODEX_HOME"] = archived_only.root().string();
  platform::FakeDirectoryWatchers archived_watchers;
  started = start_codex_monitor(folders, archived_watchers, store_.services());
  ASSERT_TRUE(started && *started);
  // The folder that exists is watched with its subfolders, and the home itself plainly, where a
  // sessions folder made later would appear.
  EXPECT_EQ(archived_watchers.watched(), (std::vector<std::pair<fs::path, bool>>{
                                             {archived_only.root() / "archived_sessions", true},
                                             {archived_only.root(), false}}));
  started->reset();

  folders.vars["CODEX_HOME"] = home_.root().string();
  watchers.watch_error = "No space left on device";
  started = start_codex_monitor(folders, watchers, store_.services());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "No space left on device");
  // Cleared so that the next failure can come only from creating the watcher, not from adding a
  // folder to it.
  watchers.watch_error.reset();
  watchers.create_error = "Too many open files";
  started = start_codex_monitor(folders, watchers, store_.services());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Too many open files");
}

// Runs the real start: watches are set up, the bootstrap replays, and the monitor's thread then
// takes the notices that queued up meanwhile.
TEST_F(CodexMonitorTest, TheThreadTakesNoticesQueuedDuringTheBootstrap) {
  platform::FakeKnownFolders folders;
  folders.vars["CODEX_HOME"] = home_.root().string();
  fs::create_directories(home_.root() / "archived_sessions");
  platform::FakeDirectoryWatchers watchers;
  fs::path a = home_.rollout_path(kA, "2026/05/07", "archived_sessions");
  home_.append(a, session_meta_line(kA, "/w") + event_line("2026-05-07T11:00:00.000Z", "task_started", "t1"));
  home_.write_threads({{kA, a, std::nullopt, "Archived", "/w", "user", kNowMs}});
  // The clock is read once, for the bootstrap window; a notice arrives while it runs.
  auto started = start_codex_monitor(folders, watchers, store_.services(), [&] {
    // Pushed from inside the clock call, so the notice arrives before the bootstrap has replayed
    // anything. It names a file the bootstrap reads too, and the start must still be applied once.
    watchers.push(ChangeNotice{ChangeKind::modify, {a}, std::nullopt});
    return kNow;
  });
  ASSERT_TRUE(started && *started);
  EXPECT_EQ(watchers.watched().size(), 2u);
  // This append may land before or after the bootstrap reads the file. Both ways end with the same
  // two ids, so the test does not depend on timing.
  home_.append(a, event_line("2026-05-07T11:00:04.000Z", "task_complete"));
  watchers.push(ChangeNotice{ChangeKind::modify, {a}, std::nullopt});
  // Polls for up to 400 x 5 ms, about two seconds, since the events are applied on another thread;
  // it stops as soon as both are there.
  for (int i = 0; i < 400 && store_.event_ids(kA).size() < 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(store_.event_ids(kA).size(), 2u);
  (*started)->stop();
  (*started)->stop();
}

}  // namespace
}  // namespace quillmoth::monitors
