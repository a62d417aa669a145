/*
 * Tests the move of locally kept Codex tasks onto their bound threads, the listing of running
 * tasks opened by activity, and UUID normalisation. The fixture opens a real SQLite store on disk
 * and holds the live state whose bindings map a local key to a thread id. A typical test seeds
 * activity through the ordinary apply path, fills in a binding, runs the sync and then reads tasks
 * and events back. Some tests also write SQL straight to the store to build rows or failures that
 * the apply path would not give.
 */
#include "tasks/codex_work_sync.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tasks/task_reads.h"
#include "tasks/tasks.h"
#include "test_env.h"
#include "write_lock_holder.h"

namespace quillmoth {
namespace {

constexpr const char* kConv = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The same UUID as kThread in the other case: bindings are given this form, while the moved task
// must be found under the lower-case one.
constexpr const char* kThreadUpper = "7C9E6679-7425-40DE-944B-E07FC1F90AE7";
constexpr const char* kThread = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

class CodexWorkSync : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = open_task_store(quillmoth::testing::test_root() / "tasks.sqlite");
    ASSERT_TRUE(s) << s.error();
    store.emplace(std::move(*s));
    // The bindings are optional, so they must hold a map before a test dereferences them.
    state.thread_bindings.emplace();
  }
  std::string local(const std::string& key = kConv) { return "codex-work-local:" + key; }
  // `gen` names the generation and `at` the moment of the event; they differ for an end, which
  // carries the generation it closes. A failed ASSERT here leaves only this helper, and the
  // calling test runs on.
  void activity(const std::string& task, const std::string& gen, const std::string& at, bool ended) {
    auto r = apply_task_event(*store, codex_work_activity_event(task, gen, at, ended));
    ASSERT_TRUE(r) << r.error();
  }
  // The query must give a row whose first column is an integer, as count(*) does even over no
  // rows.
  int count(const std::string& sql) {
    auto st = store->db().prepare(sql);
    (void)st->step();
    return static_cast<int>(*st->integer(0));
  }
  // Rowid order stands for the order of insertion, which lets a test check the order in which
  // events were applied and not just which ones exist.
  std::vector<std::string> event_ids(const std::string& task) {
    auto st = store->db().prepare("SELECT event_id FROM events WHERE task_id = ?1 ORDER BY rowid");
    (void)st->bind_all({task});
    std::vector<std::string> out;
    while (*st->step()) out.push_back(*st->text(0));
    return out;
  }
  // Empty until SetUp has opened the file, since opening can fail.
  std::optional<TaskStore> store;
  CodexWorkLiveState state;
};

TEST(CanonicalUuid, AcceptsTheUsualFormsOnly) {
  const std::string want = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* in : {"0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5BD9CB469FA16570867728950E",
                         "{0f8fad5b-d9cb-469f-a165-70867728950e}", "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
                         "URN:UUID:0F8FAD5B-D9CB-469F-A165-70867728950E"}) {
    EXPECT_EQ(canonical_uuid(in), want) << in;
  }
  // The fourth text still has 32 hex digits and four hyphens, but grouped 9-3-4-4-12, so counting
  // characters is not enough. The last one opens a brace without closing it.
  for (const char* in : {"plain words", "", "0f8fad5b-d9cb-469f-a165-70867728950", "0f8fad5bd-9cb-469f-a165-70867728950e",
                         "g f8fad5b-d9cb-469f-a165-70867728950e", "{0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    EXPECT_FALSE(canonical_uuid(in)) << in;
  }
}

TEST_F(CodexWorkSync, MovesBoundActivityToTheLowerCaseThreadTask) {
  const std::string L = local();
  const std::string t1 = "2025-01-01T00:00:01.000Z", t5 = "2025-01-01T00:00:05.000Z";
  activity(L, t1, t1, false);
  activity(L, t1, t5, true);
  // A new generation starts at the same moment the first one ends: starts go first.
  activity(L, t5, t5, false);
  (*state.thread_bindings)[kConv] = kThreadUpper;
  auto moved = sync_codex_work_local_tasks(*store, state);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(*moved);
  // The outer dereference unwraps the read's result, the inner value says whether the task exists.
  EXPECT_FALSE(*get_task(*store, L));
  EXPECT_TRUE(event_ids(L).empty());
  const std::string prefix = fmt::format("codex-work-activity:{}:", kThread);
  EXPECT_EQ(event_ids(kThread),
            (std::vector<std::string>{prefix + t1 + ":start", prefix + t5 + ":start", prefix + t1 + ":end"}));
  auto t = **get_task(*store, kThread);
  EXPECT_EQ(t.status, TaskStatus::running);
  // The end of t1 is applied last, yet it names the older generation, so the one started at t5
  // stays open.
  EXPECT_EQ(t.started_at, t5);
  EXPECT_EQ(t.action, (TaskAction{"打开来源", fmt::format("https://chatgpt.com/c/{}", kThread)}));
  // Nothing left to move.
  EXPECT_FALSE(*sync_codex_work_local_tasks(*store, state));
}

TEST_F(CodexWorkSync, LeavesUnfitLocalTasksAlone) {
  // Not a UUID key; bound but the thread task belongs to Cursor; no activity at all;
  // one activity row without a generation.
  const std::string words = local("plain words");
  // The key is bound, which leaves its form as the only reason to skip it.
  activity(words, "g", "2025-01-01T00:00:01.000Z", false);
  (*state.thread_bindings)["plain words"] = kThread;

  const std::string cursor_bound = local("11111111-1111-1111-1111-111111111111");
  activity(cursor_bound, "g", "2025-01-01T00:00:01.000Z", false);
  (*state.thread_bindings)["11111111-1111-1111-1111-111111111111"] = kThread;
  ASSERT_TRUE(store->db().run(
      "INSERT INTO tasks (id, source, title, status, updated_at) VALUES (?1, 'cursor', 't', 'running', 'u')",
      {kThread}));

  const std::string empty = local("22222222-2222-2222-2222-222222222222");
  // Written by SQL because the activity helper would also store an event.
  ASSERT_TRUE(store->db().run(
      "INSERT INTO tasks (id, source, title, status, updated_at) VALUES (?1, 'codex', 't', 'unknown', 'u')", {empty}));
  (*state.thread_bindings)["22222222-2222-2222-2222-222222222222"] = "33333333-3333-3333-3333-333333333333";

  const std::string no_gen = local("44444444-4444-4444-4444-444444444444");
  activity(no_gen, "g", "2025-01-01T00:00:01.000Z", false);
  ASSERT_TRUE(store->db().run("UPDATE events SET generation_id = NULL WHERE task_id = ?1", {no_gen}));
  (*state.thread_bindings)["44444444-4444-4444-4444-444444444444"] = "55555555-5555-5555-5555-555555555555";

  const int events_before = count("SELECT count(*) FROM events");
  auto moved = sync_codex_work_local_tasks(*store, state);
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_FALSE(*moved);
  // Four local tasks plus the Cursor row inserted above; a thread task created by mistake would
  // make it six.
  EXPECT_EQ(count("SELECT count(*) FROM tasks"), 5);
  EXPECT_EQ(count("SELECT count(*) FROM events"), events_before);
}

// RAISE(ABORT) undoes just the failing statement, so a move finished earlier in the call can only
// vanish through the rollback of the surrounding transaction.
TEST_F(CodexWorkSync, AFailedMoveUndoesEveryMoveOfTheCall) {
  const char* keys[] = {"aaaaaaaa-0000-0000-0000-000000000001", "aaaaaaaa-0000-0000-0000-000000000002"};
  const char* threads[] = {"bbbbbbbb-0000-0000-0000-000000000001", "bbbbbbbb-0000-0000-0000-000000000002"};
  for (int i = 0; i < 2; ++i) {
    activity(local(keys[i]), "g", "2025-01-01T00:00:01.000Z", false);
    (*state.thread_bindings)[keys[i]] = threads[i];
  }
  // Writing the second thread's task fails.
  ASSERT_TRUE(store->db().run(fmt::format(
      "CREATE TRIGGER fail_second BEFORE INSERT ON tasks WHEN NEW.id = '{}' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END", threads[1])));
  auto moved = sync_codex_work_local_tasks(*store, state);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), "disk full");
  EXPECT_EQ(count("SELECT count(*) FROM tasks WHERE id GLOB 'codex-work-local:*'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM tasks WHERE id GLOB 'bbbbbbbb*'"), 0);
  // One start event per local task, as seeded.
  EXPECT_EQ(count("SELECT count(*) FROM events"), 2);
}

TEST_F(CodexWorkSync, ListsRunningTasksOpenedByTheirActivityStart) {
  activity("t1", "2025-01-01T00:00:01.000Z", "2025-01-01T00:00:01.000Z", false);
  // Running as well, but its generation does not equal its started_at, so it must not be listed.
  activity("t2", "other-generation", "2025-01-01T00:00:01.000Z", false);
  activity("t3", "2025-01-01T00:00:01.000Z", "2025-01-01T00:00:01.000Z", false);
  // Completes t3 one second after its start: its start event still matches started_at, and only
  // the status keeps it out of the list.
  TaskEvent done;
  done.event_id = "t3-done";
  done.task_id = "t3";
  done.occurred_at = "2025-01-01T00:00:02.000Z";
  done.kind = TaskEventKind::completed;
  done.source = TaskSource::codex;
  ASSERT_TRUE(apply_task_event(*store, done));
  auto list = list_running_codex_work_tasks(*store);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(*list, (std::vector<RunningActivityTask>{{"t1", "2025-01-01T00:00:01.000Z"}}));
}

TEST_F(CodexWorkSync, WaitsForAnotherConnectionsWriteLock) {
  const std::string L = local();
  const std::string t1 = "2025-01-01T00:00:01.000Z";
  activity(L, t1, t1, false);
  (*state.thread_bindings)[kConv] = kThreadUpper;
  quillmoth::testing::WriteLockHolder holder(quillmoth::testing::test_root() / "tasks.sqlite",
                                             std::chrono::seconds(1));
  auto moved = sync_codex_work_local_tasks(*store, state);
  // Taken before waiting for the holder; read afterwards, it would be later than the release even
  // if the sync had not waited at all.
  const auto done = std::chrono::steady_clock::now();
  holder.wait();
  ASSERT_TRUE(moved) << moved.error();
  EXPECT_TRUE(*moved);
  EXPECT_GE(done, holder.released_at());
  EXPECT_FALSE(*get_task(*store, L));
}

}  // namespace
}  // namespace quillmoth
