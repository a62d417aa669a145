/*
 * Tests the ZCode monitor from its parts up to the running thread: terminal lines read from log
 * files, process names, the choice of a closing event from plain values, then whole passes against
 * a store. The ZcodePass fixture joins a store, fake folders and a fake process list into the
 * monitor's services, with the clock fixed so that quiet periods are exact. Tasks enter its store
 * through started events, and results are checked by returned counts, stored event ids, broadcasts
 * and log records. The thread tests poll with deadlines, so a thread that never acts fails them
 * instead of hanging them.
 */
#include "monitors/zcode/zcode_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "base/timestamps.h"
#include "crafted_files.h"
#include "marvis_test_fixture.h"
#include "monitors/agent_monitor_services.h"
#include "recording_event_sink.h"
#include "store/task_store.h"
#include "tasks/collector_state.h"
#include "fake/known_folders_fake.h"
#include "fake/process_list_fake.h"
#include "tasks/tasks.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using agent_testing::LogRecorder;
using agent_testing::StoreHarness;

// The fixture's clock stands here, so a task updated at 11:59:50 has been quiet for exactly 10 s.
const auto kZcodeNow = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714564800000));  // 2024-05-01T12:00:00Z

// The defaults make a record that counts as active, so a test can spoil one field at a time and
// see the task left alone.
TaskRecord active_task(std::string id, std::string updated_at, TaskStatus status = TaskStatus::running) {
  TaskRecord t;
  t.id = std::move(id);
  t.source = TaskSource::zcode;
  t.status = status;
  t.updated_at = std::move(updated_at);
  return t;
}

// Joins the text without JSON escaping, so the arguments must need none. `extra` lands after the
// last member and has to bring its own leading comma.
std::string line(const std::string& event, const std::string& session, const std::string& ts, const std::string& turn,
                 const std::string& extra = "") {
  return R"({"event":")" + event + R"(","sessionId":")" + session + R"(","timestamp":")" + ts + R"(","turnId":")" +
         turn + "\"" + extra + "}\n";
}

TEST(ZcodeLog, TerminalLinesByLatestTimestampTextAndUnusableLinesSkipped) {
  const fs::path file = quillmoth::testing::test_root() / "a.jsonl";
  std::string text;
  text += line("turn.completed", "s1", "2024-05-01T10:00:05Z", "t-late");
  text += line("turn.failed", "s1", "2024-05-01T10:00:01Z", "t-early");  // earlier text: loses
  text += line("turn.failed", "s2", "2024-05-01T10:00:00Z", "t2", R"(,"status":"cancelled")");
  // Differs from s2 by its capital C alone, which is enough to make it failed instead of
  // cancelled.
  text += line("turn.failed", "s3", "2024-05-01T10:00:00Z", "t3", R"(,"status":"Cancelled")");
  text += line("turn.failed", "s4", "2024-05-01T10:00:00Z", "t4", R"(,"status":1)");
  text += line("turn.completed", "s5", "2024-05-01T10:00:00Z", "first") + line("turn.completed", "s5",
                                                                                 "2024-05-01T10:00:00Z", "second");
  text += line("turn.started", "s6", "2024-05-01T10:00:00Z", "x");
  text += line("turn.completed", "s7", "yesterday", "x");
  text += R"({"event":"turn.completed","sessionId":"s8","timestamp":"2024-05-01T10:00:00Z","turnId":7})" "\n";
  text += "not json\r\n";
  // The byte 0xff cannot occur in UTF-8, so this line is dropped although its JSON is otherwise
  // complete.
  text += std::string("{\"event\":\"turn.completed\",\"sessionId\":\"s9\xff\",\"timestamp\":\"2024-05-01T10:00:00Z\",\"turnId\":\"x\"}\n");
  // A blank in place of the T and an offset in place of Z are accepted, and the text is kept as
  // written.
  text += line("turn.completed", "s10", "2024-05-01 10:00:00+08:00", "t10");
  // Puts a carriage return in place of the line feed, which is then added again, so this line ends
  // in CRLF and must still count.
  text.back() = '\r';
  text += "\n";
  quillmoth::testing::write_file(file, text);
  auto entries = read_zcode_terminal_entries(file);
  // Left are s1 to s5 and s10. s6 has another event, s7 no usable time, s8 a numeric turnId and s9
  // a bad byte.
  EXPECT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries.at("s1").turn_id, "t-late");
  EXPECT_EQ(entries.at("s1").kind, TaskEventKind::completed);
  EXPECT_EQ(entries.at("s2").kind, TaskEventKind::cancelled);
  EXPECT_EQ(entries.at("s3").kind, TaskEventKind::failed);
  EXPECT_EQ(entries.at("s4").kind, TaskEventKind::failed);
  EXPECT_EQ(entries.at("s5").turn_id, "first");
  EXPECT_EQ(entries.at("s10").timestamp, "2024-05-01 10:00:00+08:00");
  EXPECT_TRUE(read_zcode_terminal_entries(quillmoth::testing::test_root() / "none.jsonl").empty());
}

// What stands in place of the newest log gives no lines at once (a named pipe no longer
// holds the thread for good); a giant line is gone past, and of a giant sparse file only
// its end is read, so memory stays in bounds.
TEST(ZcodeLog, PipesDevicesAndGiantLinesOrFilesAreReadInBoundsAtOnce) {
  using quillmoth::testing::Crafted;
  const fs::path file = quillmoth::testing::test_root() / "log" / "cli.jsonl";
  // Each kind has to be refused without waiting; the 2 s bound tells a prompt refusal from one
  // that came after a delay.
  for (Crafted kind : {Crafted::fifo, Crafted::dev_zero_link, Crafted::socket, Crafted::directory}) {
    SCOPED_TRACE(std::string(quillmoth::testing::crafted_name(kind)));
    quillmoth::testing::craft_file(file, kind, 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(read_zcode_terminal_entries(file).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  const std::string before = line("turn.completed", "s1", "2024-05-01T10:00:00Z", "t1");
  const std::string after = line("turn.completed", "s2", "2024-05-01T10:00:00Z", "t2");
  // The middle line is one byte over the bound. Both neighbours must survive, which shows that the
  // reader picks up again after the next line feed.
  quillmoth::testing::craft_file(file, Crafted::regular, 0,
                                 before + std::string(kMaxAgentLogLineBytes + 1, 'x') + "\n" + after);
  auto entries = read_zcode_terminal_entries(file);
  EXPECT_EQ(entries.size(), 2u);
  // 2 GB of zeros without a line feed, then a line: the end is read.
  quillmoth::testing::craft_file(file, Crafted::regular, 0, before);
  // Growing the file by its size leaves a hole that reads as zeros, so the 2 GB need not be
  // written out.
  fs::resize_file(file, fs::file_size(file) + (std::uintmax_t{2} << 30));
  {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    // The line feed comes first to end the run of zeros; without it the JSON would belong to that
    // giant line and be lost with it.
    out << "\n" << after;
  }
  const auto started = std::chrono::steady_clock::now();
  entries = read_zcode_terminal_entries(file);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // s1 stands at the very start of the file, far before the part that one pass takes, so s2 alone
  // is found.
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at("s2").turn_id, "t2");
}

TEST(ZcodeLog, AnUnchangedLogIsTakenFromTheCacheAndAChangedOneIsReadAgain) {
  const fs::path file = quillmoth::testing::test_root() / "cached.jsonl";
  quillmoth::testing::write_file(file, line("turn.completed", "s1", "2024-05-01T10:00:05Z", "t1"));
  ZcodeLogCache cache;
  EXPECT_EQ(read_zcode_terminal_entries(file, cache).size(), 1u);
  // Same identity: the recorded lines stand, even if the cache was tampered with.
  cache.entries["marker"] = {};
  // A fresh read would have replaced the map and lost the marker, so finding it proves that the
  // file was not read.
  EXPECT_EQ(read_zcode_terminal_entries(file, cache).count("marker"), 1u);
  // A line appended changes the size: the file is read again.
  {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << line("turn.failed", "s2", "2024-05-01T10:00:06Z", "t2");
  }
  // This reference points into the cache, so it has to be checked before the removal and the next
  // call, which empties the same map.
  const auto& after = read_zcode_terminal_entries(file, cache);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.count("marker"), 0u);
  fs::remove(file);
  // With the file gone its identity cannot be taken, and the two entries recorded before must not
  // be served.
  EXPECT_TRUE(read_zcode_terminal_entries(file, cache).empty());
}

TEST(ZcodeLog, OnlyTheNewestJsonlFileCounts) {
  const fs::path dir = quillmoth::testing::test_root() / "log";
  quillmoth::testing::write_file(dir / "a.jsonl", "");
  quillmoth::testing::write_file(dir / "b.jsonl", "");
  quillmoth::testing::write_file(dir / "c.JSONL", "");
  quillmoth::testing::write_file(dir / "d.log", "");
  const auto t = fs::file_time_type::clock::now();
  // The times are set by hand because files written in quick succession may carry equal ones.
  // c.JSONL and d.log are made the newest, so choosing b.jsonl shows that the extension is checked
  // before the time.
  fs::last_write_time(dir / "a.jsonl", t - 10s);
  fs::last_write_time(dir / "b.jsonl", t - 5s);
  fs::last_write_time(dir / "c.JSONL", t);
  fs::last_write_time(dir / "d.log", t);
  EXPECT_EQ(newest_zcode_log(dir), dir / "b.jsonl");
  EXPECT_FALSE(newest_zcode_log(dir / "missing").has_value());
}

TEST(ZcodeProcess, ImageNamesMatchWithoutCaseFromTheShortNameOrTheImage) {
  for (const char* yes : {"zcode.exe", "ZCode.exe", "ZCODE", "zcode"}) EXPECT_TRUE(is_zcode_image_name(yes)) << yes;
  for (const char* no : {"zcode-helper", "zcode.ex", "xzcode", "", "zcode.exe "}) EXPECT_FALSE(is_zcode_image_name(no)) << no;
  platform::FakeProcessList list;
  // The second entry has no image name, which must count as no match and not be read.
  list.set({{1, "bash", "bash"}, {2, "node", std::nullopt}});
  EXPECT_FALSE(zcode_running(list).value());
  // Only the image name matches here, and in another case than the one compared with.
  list.set({{1, "bash", "bash"}, {3, "MainThread", std::string("ZCode")}});
  EXPECT_TRUE(zcode_running(list).value());
  list.set_error("cannot list /proc: Permission denied");
  EXPECT_EQ(zcode_running(list).error(), "cannot list /proc: Permission denied");
}

TEST(ZcodeClosing, ByLogLineWhenNotOlderThanTheTaskElseByProcessExitAfter30QuietSeconds) {
  // The line of s1 falls on the very instant of its task's update, the edge that still closes; the
  // line of "old" is 30 minutes before its task's update.
  ZcodeTerminalMap entries{{"s1", {"2024-05-01T11:59:00Z", "turn-9", TaskEventKind::completed}},
                           {"old", {"2024-05-01T11:00:00Z", "turn-1", TaskEventKind::failed}}};
  // "11:59:00Z" and "11:59:00.000Z" differ as text but are equal as instants, so the line counts.
  // ZCode is running, which does not hold the log rule back.
  auto by_log = zcode_closing_event(active_task("s1", "2024-05-01T11:59:00.000Z"), entries, true, kZcodeNow);
  ASSERT_TRUE(by_log.has_value());
  EXPECT_EQ(by_log->event_id, "zcode-log:s1:turn-9");
  EXPECT_EQ(by_log->occurred_at, "2024-05-01T11:59:00Z");  // the line's text unchanged
  EXPECT_EQ(by_log->kind, TaskEventKind::completed);
  EXPECT_EQ(by_log->session_id, "s1");
  EXPECT_EQ(by_log->source, TaskSource::zcode);

  // A line older than the task's last update closes nothing while ZCode runs.
  EXPECT_FALSE(zcode_closing_event(active_task("old", "2024-05-01T11:30:00.000Z"), entries, true, kZcodeNow));
  // The same task and lines, but ZCode is gone: 30 minutes of quiet close it as cancelled,
  // although its stale log line says failed.
  auto exited = zcode_closing_event(active_task("old", "2024-05-01T11:30:00.000Z"), entries, false, kZcodeNow);
  ASSERT_TRUE(exited.has_value());
  EXPECT_EQ(exited->event_id, "zcode-process-exit:old:2024-05-01T11:30:00.000Z");
  EXPECT_EQ(exited->kind, TaskEventKind::cancelled);
  EXPECT_EQ(exited->occurred_at, "2024-05-01T12:00:00.000Z");

  EXPECT_FALSE(zcode_closing_event(active_task("q", "2024-05-01T11:59:30.500Z"), {}, false, kZcodeNow));  // 29.5 s
  EXPECT_TRUE(zcode_closing_event(active_task("q", "2024-05-01T11:59:30.000Z"), {}, false, kZcodeNow));   // 30 s
  // From here on each task would close by its quiet time, were it not for one thing: an unreadable
  // time, a finished status or another source.
  EXPECT_FALSE(zcode_closing_event(active_task("q", "yesterday"), {}, false, kZcodeNow));
  EXPECT_FALSE(zcode_closing_event(active_task("q", "2024-05-01T10:00:00Z", TaskStatus::completed), {}, false, kZcodeNow));
  TaskRecord other = active_task("q", "2024-05-01T10:00:00Z");
  other.source = TaskSource::codex;
  EXPECT_FALSE(zcode_closing_event(other, {}, false, kZcodeNow));
}

// read_store and task_changes stay unset here, so a pass lists the tasks through with_store; tests
// that need either bring their own.
class ZcodePass : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.home = quillmoth::testing::test_home();
    services_.with_store = store_.runner();
    services_.broadcast_task_list = [this] { ++broadcasts_; };
    services_.now = [] { return kZcodeNow; };
  }
  // Tests rely on `at` becoming the task's last update: it sets the quiet period and comes back at
  // the end of a process-exit event id.
  void start_task(const std::string& id, const std::string& at) {
    TaskEvent e;
    e.event_id = "hook:" + id;
    e.task_id = id;
    e.occurred_at = at;
    e.kind = TaskEventKind::started;
    e.source = TaskSource::zcode;
    store_.with_store([&](TaskStore& s) { ASSERT_TRUE(apply_task_event(s, e).has_value()); });
  }
  fs::path log_dir() const { return quillmoth::testing::test_home() / ".zcode" / "cli" / "log"; }
  // Passes no cache, so every call reads the log afresh and a test may rewrite it between passes.
  Result<int> pass() { return reconcile_zcode_lifecycle(services_, folders_, processes_); }

  LogRecorder logs_;
  StoreHarness store_;
  platform::FakeKnownFolders folders_;
  platform::FakeProcessList processes_;
  ZcodeMonitorServices services_;
  int broadcasts_ = 0;
};

// The pass that finds no active task reads through the store's read connection: a writer
// holding the store lock (a long collection's batch) does not hold it up.
TEST_F(ZcodePass, TheListingOfActiveTasksDoesNotWaitForTheStoreLock) {
  // This test needs its own store and services, since the fixture's have no read_store and would
  // list through with_store.
  auto opened = open_task_store(quillmoth::testing::test_root() / "tasks.sqlite");
  ASSERT_TRUE(opened) << opened.error();
  auto state = std::make_shared<CollectorState>(std::move(*opened));
  RecordingEventSink events;
  ZcodeMonitorServices wired = zcode_monitor_services(state, events);
  std::atomic<bool> passed{false};
  std::promise<void> held;
  bool let_go_by_the_pass = false;
  std::thread writer([&] {
    state->with_store([&](TaskStore&) {
      // Tells the main thread that the store is held. If the pass could start before that, it
      // would prove nothing.
      held.set_value();
      // Holds the store until the pass is done, but for 500 waits of 10 ms at most, so a pass that
      // does wait for the lock fails the test after about 5 s instead of blocking it for good.
      for (int i = 0; i < 500 && !passed; ++i) std::this_thread::sleep_for(10ms);
      // Taken while the store is still held, so true means that the pass finished before the
      // release.
      let_go_by_the_pass = passed;
    });
  });
  held.get_future().wait();
  EXPECT_EQ(reconcile_zcode_lifecycle(wired, folders_, processes_).value(), 0);
  passed = true;
  // The flag is a plain bool written by the writer, so it may be read only after this join.
  writer.join();
  EXPECT_TRUE(let_go_by_the_pass);
}

TEST_F(ZcodePass, NoActiveTaskReadsNothingAndOtherwiseTasksAreClosedAndBroadcast) {
  EXPECT_EQ(pass().value(), 0);
  // No walk of the process list shows that the pass returned right after the empty listing.
  EXPECT_EQ(processes_.walks(), 0);
  start_task("s1", "2024-05-01T11:00:00.000Z");
  start_task("s2", "2024-05-01T11:59:50.000Z");
  // The line is ten minutes newer than the update of s1 and closes it while ZCode runs; s2 has no
  // line and stays open.
  quillmoth::testing::write_file(log_dir() / "x.jsonl", line("turn.completed", "s1", "2024-05-01T11:10:00Z", "t1"));
  processes_.set({{10, "zcode", "zcode"}});
  EXPECT_EQ(pass().value(), 1);
  EXPECT_EQ(broadcasts_, 1);
  EXPECT_EQ(logs_.with_message("reconciled ZCode terminal lifecycle state").size(), 1u);
  processes_.set({});
  EXPECT_EQ(pass().value(), 0);  // s2 was updated 10 s ago
  // The clock moves to 12:00:30, which makes s2 40 s quiet and so past the 30 s it needs.
  services_.now = [] { return kZcodeNow + 30s; };
  EXPECT_EQ(pass().value(), 1);
  auto ids = store_.event_ids();
  EXPECT_EQ(ids.back(), "zcode-process-exit:s2:2024-05-01T11:59:50.000Z");
  EXPECT_EQ(pass().value(), 0);  // nothing active any more
}

TEST_F(ZcodePass, AFailedProcessListClosesNothingAndAStoreFailureAfterAppliedEventsStillBroadcasts) {
  start_task("s1", "2024-05-01T11:00:00.000Z");
  start_task("s2", "2024-05-01T11:00:01.000Z");
  processes_.set_error("cannot list /proc: No such file or directory");
  // Both tasks have been quiet for almost an hour and would close, so the error must come before
  // any event is applied.
  EXPECT_EQ(pass().error(), "cannot list /proc: No such file or directory");
  processes_.set_error(std::nullopt);
  // The second event's write fails: a trigger refuses it.
  store_.with_store([](TaskStore& s) {
    // The trigger refuses s1 alone, so one event goes through and the other fails within the same
    // batch. Being temporary, it belongs to this database connection.
    ASSERT_TRUE(s.db()
                    .exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON events WHEN NEW.task_id = 's1' "
                          "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;")
                    .has_value());
  });
  auto r = pass();  // s2 first (newest), then s1 fails
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("refused by test"), std::string::npos);
  // s2 was applied before the failure, and that one change has to be announced even though the
  // pass reports an error.
  EXPECT_EQ(broadcasts_, 1);
  store_.with_store([](TaskStore& s) { ASSERT_TRUE(s.db().exec("DROP TRIGGER refuse").has_value()); });
  EXPECT_EQ(pass().value(), 1);  // s1 comes again
  EXPECT_EQ(broadcasts_, 2);
}

TEST_F(ZcodePass, WithoutAProfileFolderOrLogTheProcessRuleStillCloses) {
  // Without a profile folder there is no log to look for. The fake process list is empty, so the
  // hour of quiet decides.
  folders_.home.reset();
  start_task("s1", "2024-05-01T11:00:00.000Z");
  EXPECT_EQ(pass().value(), 1);
  EXPECT_EQ(store_.event_ids().back(), "zcode-process-exit:s1:2024-05-01T11:00:00.000Z");
  folders_.home = quillmoth::testing::test_home();
  // The first line is not UTF-8 and the second names no session, so the log yields no entry and s2
  // falls to the process rule as well.
  quillmoth::testing::write_file(log_dir() / "x.jsonl", "\xff\xfe garbage\n{\"event\":\"turn.completed\"}\n");
  start_task("s2", "2024-05-01T11:00:00.000Z");
  EXPECT_EQ(pass().value(), 1);
}

TEST_F(ZcodePass, TheStartRunsOnePassAtOnceAndTheThreadIsNamedAndStops) {
  start_task("s1", "2024-05-01T11:00:00.000Z");
  // The new fake list holds no process and s1 has been quiet for an hour, so the first pass has a
  // task to close.
  auto monitor = start_zcode_monitor(services_, folders_, std::make_shared<platform::FakeProcessList>());
  ASSERT_TRUE(monitor.has_value());
  // A plain counter can be read here because the one broadcast came before the thread existed, and
  // with no task left later passes send none.
  EXPECT_EQ(broadcasts_, 1);  // closed by the start-up pass, on this thread
  // Linux gives the name of each thread in its comm file, cut to 15 characters; the 8 of
  // "qm-zcode" fit.
  auto named = [] {
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      if (name == kZcodeMonitorThreadName) return true;
    }
    return false;
  };
  // The thread may not have taken its name yet when the start returns, hence the polling.
  auto until = std::chrono::steady_clock::now() + 2s;
  while (!named() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(named());
  auto started = std::chrono::steady_clock::now();
  (*monitor)->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);  // the 5 s wait ends at once
}

// With a change signal the thread looks only while a ZCode task is active: at rest it
// sleeps through many pass intervals, a change wakes it, it then passes every interval
// until the task is closed, and sleeps again.
TEST_F(ZcodePass, TheThreadSleepsWhileNoTaskIsActiveAndWakesWhenTheTasksChange) {
  auto changes = std::make_shared<ChangeSignal>();
  services_.task_changes = changes;
  services_.pass_interval = 20ms;
  // The fixture's counter is a plain int, which the monitor's thread would otherwise change while
  // the test runs.
  services_.broadcast_task_list = [] {};
  auto looks = std::make_shared<std::atomic<int>>(0);
  // Every listing comes through here, so a pass counts once, and twice when it has events to
  // apply.
  services_.with_store = [looks, runner = store_.runner()](const std::function<void(TaskStore&)>& fn) {
    looks->fetch_add(1);
    return runner(fn);
  };
  auto processes = std::make_shared<platform::FakeProcessList>();
  processes->set({{10, "zcode", "zcode"}});  // ZCode runs: an active task stays open
  auto monitor = start_zcode_monitor(services_, folders_, processes);
  ASSERT_TRUE(monitor.has_value());
  // Asks the condition once more after the deadline, so one that came true during the last sleep
  // still counts.
  auto settle = [](auto done) {
    auto until = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return done();
  };
  // That is fifteen intervals of 20 ms; a thread that kept to its interval would have looked many
  // times more than once.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(looks->load(), 1);  // the start-up pass only
  EXPECT_EQ(processes->walks(), 0);

  start_task("s1", "2024-05-01T11:00:00.000Z");
  // Nothing ties this store to the signal, so the test moves it by hand, and only once the task is
  // in: a pass woken earlier could find none and go back to sleep.
  changes->bump();
  // One wake alone would give a single walk; three show that the thread keeps passing while s1 is
  // active.
  EXPECT_TRUE(settle([&] { return processes->walks() >= 3; }));  // passes while the task is active

  // No bump is needed, since with s1 active the thread is on its timed rhythm and notices the exit
  // by itself.
  processes->set({});  // ZCode exits: the next pass closes the quiet task
  EXPECT_TRUE(settle([&] { return store_.event_ids().back() == "zcode-process-exit:s1:2024-05-01T11:00:00.000Z"; }));
  // The event can be seen in the store before its pass has ended, so the thread gets time to come
  // to rest before the count is taken.
  std::this_thread::sleep_for(100ms);
  const int resting = looks->load();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(looks->load(), resting);
  (*monitor)->stop();
}

}  // namespace
}  // namespace quillmoth::monitors
