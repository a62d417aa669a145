/*
 * Drives the live tracker through whole passes over a real log folder, state database and task
 * store, with a hand-moved clock and a set of stream keys standing in for process exits. Passes
 * run on the test's own thread; the tracker's thread is never started. Whether log lines are
 * appended before or after the first pass matters: earlier ones are the tail found at start, later
 * ones count as live. One test feeds the store step directly to reach the retry limit.
 */
#include "monitors/codex_work/codex_work_live.h"

#include <gtest/gtest.h>

#include <set>

#include "codex_work_store_fixture.h"

namespace quillmoth::monitors {
namespace {
using namespace testing;
using namespace std::chrono_literals;

class CodexWorkLiveTest : public ::testing::Test {
 protected:
  // Declared first, so the time zone is set before the other members are built.
  struct Zone {
    Zone() { EXPECT_TRUE(set_local_time_zone("UTC")); }
    ~Zone() { (void)set_local_time_zone(""); }
  } zone;
  WorkStore store;
  ManualClock clock;
  WorkLogRoot logs;
  fs::path state_db = quillmoth::testing::test_root() / ".codex-global-state.sqlite";
  fs::path log = logs.file("codex-desktop-main-4242-t0-1.log");
  std::set<std::string> exited;
  // Declared last because it takes its paths, services and clock from the members above and its
  // exit test reads `exited`.
  CodexWorkLive live{state_db, {logs.root()}, store.work_services(), clock.clock(),
                     [this](const std::string& key) { return exited.contains(key); }};

  void bind(const std::string& conv, const std::string& thread) {
    run_sql(state_db, "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT);"
                      "INSERT OR REPLACE INTO settings VALUES ('client-thread-bindings-v1', " +
                          sql_text("{\"local-chatgpt:" + conv + "\": \"" + thread + "\"}") + ");");
  }
  // One second per pass makes the bindings due on each pass and the sweep on every fifth.
  void pass() {
    live.pass();
    clock.advance(1s);
  }
  std::string status(const std::string& id) {
    auto t = store.task(id);
    return t ? std::string(task_status_name(t->status)) : "none";
  }
};

// The empty first pass makes the later lines live. The session opens at 10:00:01.5, which becomes
// the generation 10:00:01.500Z, and the refetch starting at 10:00:03 opens no second one: the
// store ends up with exactly one start and one end.
TEST_F(CodexWorkLiveTest, ABoundSessionIsOneGenerationOfTheThreadsTask) {
  bind(kConv, kThread);
  pass();
  WorkLogRoot::append(log, route_line("2026-12-14T10:00:01.5Z", "prepared", kConv) +
                               route_line("2026-12-14T10:00:02Z", "bound", kConv));
  pass();
  EXPECT_EQ(status(kThread), "running");
  WorkLogRoot::append(log, refetch_line("2026-12-14T10:00:03Z", "started", kThread) +
                               refetch_line("2026-12-14T10:00:04Z", "completed", kThread));
  pass();
  const std::string gen = "2026-12-14T10:00:01.500Z";
  EXPECT_EQ(store.event_ids(kThread),
            (std::vector<std::string>{"codex-work-activity:" + std::string(kThread) + ":" + gen + ":start",
                                      "codex-work-activity:" + std::string(kThread) + ":" + gen + ":end"}));
  EXPECT_NE(status(kThread), "running");
  // At least one broadcast for the pass that started the task and one for the pass that ended it.
  EXPECT_GE(store.broadcasts, 2);
}

// The task starts under its local id because no binding exists yet. Once bound, the store's row
// moves to the thread, and the later cancel must end it there without bringing the local task
// back.
TEST_F(CodexWorkLiveTest, ALocalTaskMovesToTheThreadOnceBound) {
  pass();
  WorkLogRoot::append(log, route_line("2026-12-14T10:00:01Z", "prepared", kConv));
  pass();
  const std::string local = "codex-work-local:" + std::string(kConv);
  auto task = store.task(local);
  ASSERT_TRUE(task);
  EXPECT_EQ(task->title, "ChatGPT Work 对话");
  bind(kConv, kThread);
  pass();
  EXPECT_FALSE(store.task(local));
  EXPECT_EQ(status(kThread), "running");
  WorkLogRoot::append(log, route_line("2026-12-14T10:00:05Z", "canceled", kConv));
  pass();
  EXPECT_NE(status(kThread), "running");
  EXPECT_FALSE(store.task(local));
}

// Here the lines are in the log before the first pass. The first conversation's start and end
// cancel out, so no task is made for it.
TEST_F(CodexWorkLiveTest, TheTailAtStartOpensOnlySessionsStillRunning) {
  WorkLogRoot::append(log, route_line("2026-12-14T09:00:00Z", "prepared", kConv) +
                               route_line("2026-12-14T09:00:05Z", "canceled", kConv) +
                               route_line("2026-12-14T09:10:00Z", "prepared", kConv2) +
                               route_line("2026-12-14T09:20:00Z", "prepared", kConv2, 2));
  pass();
  EXPECT_FALSE(store.task("codex-work-local:" + std::string(kConv)));
  // One start for the second conversation: the latest of its two open routes.
  EXPECT_EQ(store.event_ids("codex-work-local:" + std::string(kConv2)),
            (std::vector<std::string>{"codex-work-activity:codex-work-local:" + std::string(kConv2) +
                                      ":2026-12-14T09:20:00.000Z:start"}));
}

TEST_F(CodexWorkLiveTest, StaleGenerationsEndAtTheFirstPassAndOnProcessExit) {
  {
    std::lock_guard lock(store.mutex());
    ASSERT_TRUE(apply_task_event(store.store(), codex_work_activity_event(kThread, "2026-12-13T08:00:00.000Z",
                                                                          "2026-12-13T08:00:00.000Z", false)));
  }
  pass();
  EXPECT_NE(status(kThread), "running");  // left over from an earlier run
  WorkLogRoot::append(log, route_line("2026-12-14T10:00:01Z", "prepared", kConv));
  pass();
  const std::string local = "codex-work-local:" + std::string(kConv);
  EXPECT_EQ(status(local), "running");
  exited.insert("codex-desktop-main-4242");
  // Passes ran at seconds 0 and 1, and the first one swept. These six run at seconds 2 to 7, so
  // the sweep at second 5 finds the exit.
  for (int i = 0; i < 6; ++i) pass();  // the sweep runs every 5 seconds
  EXPECT_NE(status(local), "running");
}

// Switching off drops the tracker and ends the running task; switching on again builds a new
// tracker.
TEST_F(CodexWorkLiveTest, SwitchingOffEndsEveryRunningGenerationOnce) {
  pass();
  WorkLogRoot::append(log, route_line("2026-12-14T10:00:01Z", "prepared", kConv));
  pass();
  store.codex = false;
  pass();
  EXPECT_FALSE(live.has_tracker());
  EXPECT_NE(status("codex-work-local:" + std::string(kConv)), "running");
  store.refusals = 1;  // a second cleanup would hit this
  pass();
  // The refusal is still unused, so the second pass with the switch off did not go to the store.
  EXPECT_EQ(store.refusals, 1);
  store.codex = true;
  pass();
  EXPECT_TRUE(live.has_tracker());
}

TEST_F(CodexWorkLiveTest, AnEventTheStoreKeepsRefusingIsDroppedAfterItsAttempts) {
  LogRecorder recorded;
  pass();
  WorkLogRoot::append(log, route_line("2026-12-14T10:00:01Z", "prepared", kConv));
  store.refusals = 1000;
  for (int i = 0; i < 3; ++i) pass();
  // Three failing passes give the same error text, which is logged once.
  EXPECT_EQ(recorded.count("Codex Work activity sync deferred"), 1);
  store.refusals = 0;
  pass();  // retried: written
  EXPECT_EQ(status("codex-work-local:" + std::string(kConv)), "running");

  // Refused on every pass by the store itself: a start with a bad generation is given
  // up after its attempts and the event behind it is written.
  CodexWorkLiveTracker tracker = std::move(*new_codex_work_live({}, clock.clock()));
  // With both flags off, only the queue step runs. The first cleanup would otherwise end the task
  // started above, which this tracker does not hold.
  tracker.bindings_changed = tracker.first_finish = false;
  TaskEvent bad = codex_work_activity_event(kThread, "g", "not a time", false);
  bad.event_id.clear();
  tracker.pending.push_back(bad);
  tracker.pending.push_back(codex_work_activity_event(kThread, "2026-12-14T10:00:09.000Z", "2026-12-14T10:00:09.000Z", false));
  // apply_codex_work_activity expects its caller to hold the store lock; the passes above take it
  // through the services.
  std::lock_guard lock(store.mutex());
  // Calls 1 to 39 return the error and leave both events queued. The 40th drops the head and
  // writes the event behind it in the same call, hence its true result.
  for (unsigned i = 1; i < kLiveEventAttempts; ++i) ASSERT_FALSE(apply_codex_work_activity(tracker, store.store(), 7));
  EXPECT_EQ(tracker.pending.size(), 2u);
  EXPECT_TRUE(apply_codex_work_activity(tracker, store.store(), 7));
  EXPECT_TRUE(tracker.pending.empty());
  EXPECT_EQ(recorded.count("Codex Work activity event dropped"), 1);
}

// The test's own process is alive; 0, "x" and a number beyond 32 bits name no process and must
// read as not exited. 2147483646 is just within the accepted range, so it reaches the signal test
// and is reported as gone.
TEST(CodexWorkProcess, ExitIsKnownOnlyForEndedProcesses) {
  EXPECT_FALSE(stream_process_exited("codex-desktop-main-" + std::to_string(::getpid())));
  EXPECT_FALSE(stream_process_exited("codex-desktop-main-0"));
  EXPECT_FALSE(stream_process_exited("codex-desktop-main-x"));
  EXPECT_FALSE(stream_process_exited("codex-desktop-main-99999999999"));
  EXPECT_TRUE(stream_process_exited("codex-desktop-main-2147483646"));  // beyond the pid range in use
}

}  // namespace
}  // namespace quillmoth::monitors
