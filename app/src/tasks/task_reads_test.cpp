/*
 * Runs the task queries and updates against a SQLite store that the fixture opens before a test
 * body. Rows are planted with plain SQL through the fixture's helpers, the function under test is
 * called, and the outcome is read back as a record or as a row count. Planted times are often
 * short strings such as "2" or "T4", since what those tests need is their text order; only the
 * pruning test needs real timestamps, because its cutoff is counted in days.
 */
#include "tasks/task_reads.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_env.h"
#include "base/timestamps.h"

namespace quillmoth {
namespace {

class TaskReads : public ::testing::Test {
 protected:
  // The store sits in an optional because it can only be opened here, where failure can be
  // reported. A fatal failure in SetUp makes GoogleTest skip the test body, so the bodies may
  // dereference the store unchecked.
  void SetUp() override {
    auto s = open_task_store(quillmoth::testing::test_root() / "tasks.sqlite");
    ASSERT_TRUE(s) << s.error();
    store.emplace(std::move(*s));
  }
  // The row starts unread, which the read-mark test relies on. An empty `completed` is bound as
  // NULL, not as an empty string, so the record reads back without a completion time.
  void task(const std::string& id, const std::string& source, const std::string& status,
            const std::string& updated, const std::string& completed = "") {
    ASSERT_TRUE(store->db().run(
        "INSERT INTO tasks (id, source, title, status, updated_at, completed_at, unread) "
        "VALUES (?1, ?2, 'title', ?3, ?4, ?5, 1)",
        {id, source, status, updated, completed.empty() ? sqlite::Param(nullptr) : sqlite::Param(completed)}));
  }
  // The INSERT names no columns, so the values must follow the table's own order: event id, task
  // id, type, time, generation. A null `gen` is stored as NULL.
  void event(const std::string& id, const std::string& task, const std::string& type,
             const std::string& at, const char* gen = nullptr) {
    ASSERT_TRUE(store->db().run("INSERT INTO events VALUES (?1, ?2, ?3, ?4, ?5)",
                                {id, task, type, at, gen ? sqlite::Param(gen) : sqlite::Param(nullptr)}));
  }
  // A store error is recorded as a test failure and then gives none, while a missing row gives
  // none without failing. Tests can therefore write EXPECT_FALSE(get(id)) to check that a task is
  // gone.
  std::optional<TaskRecord> get(const std::string& id) {
    auto t = get_task(*store, id);
    EXPECT_TRUE(t) << t.error();
    return t ? *t : std::nullopt;
  }
  // Meant for statements that yield one row with an integer in column 0, as count(*) does even
  // when nothing matches.
  int count(const char* sql) {
    auto st = store->db().prepare(sql);
    (void)st->step();
    return static_cast<int>(*st->integer(0));
  }
  std::optional<TaskStore> store;
};

std::string ago(int days) {
  return format_rfc3339_ms(std::chrono::system_clock::now() - std::chrono::hours(24 * days));
}

TEST_F(TaskReads, RecentListIsTheNewestFiftyTiesByGreaterId) {
  // 61 rows compete for 50 places. "tie-a" shares the time of t59 and goes first because "tie-a" >
  // "t59" as text; t59 down to t11 are the other 49.
  for (int i = 0; i < 60; ++i) task(fmt::format("t{:02d}", i), "zcode", "running", fmt::format("2025-01-01T00:{:02d}", i));
  task("tie-a", "zcode", "running", "2025-01-01T00:59");
  auto list = load_recent_tasks(*store);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 50u);
  EXPECT_EQ((*list)[0].id, "tie-a");
  EXPECT_EQ((*list)[1].id, "t59");
  EXPECT_EQ(list->back().id, "t11");
}

TEST_F(TaskReads, RowMappingIsLenientForWordsAndStrictForStorageClasses) {
  // Row a has a source name that is not known, an empty status, an unread value other than 0 or 1,
  // and a link without a label. Row b has a status in the wrong letter case and a label without a
  // link. Both must still load: odd words fall back to unknown or running, and it is the label
  // that decides whether there is an action.
  ASSERT_TRUE(store->db().exec(
      "INSERT INTO tasks (id, source, title, status, updated_at, unread, action_label, action_deep_link) VALUES"
      " ('a', 'claude', 't', '', 'u', 2, NULL, 'link'),"
      " ('b', 'cursor', 't', 'Completed', 'u', 0, 'go', NULL),"
      " ('c', 'codex', 't', 'waiting', 'u', 0, 'go', 'link');"));
  auto a = get("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->source, TaskSource::unknown);
  EXPECT_EQ(a->status, TaskStatus::running);
  EXPECT_TRUE(a->unread);
  EXPECT_FALSE(a->action);
  EXPECT_EQ(get("b")->action, (TaskAction{"go", std::nullopt}));
  EXPECT_EQ(get("b")->status, TaskStatus::running);
  EXPECT_EQ(get("c")->action, (TaskAction{"go", "link"}));
  EXPECT_FALSE(get("missing"));

  // `set` is spliced into an UPDATE of row c, and `message` is the exact error expected. The index
  // in it is the column's position in the SELECT, so reordering the selected columns changes these
  // texts.
  struct Bad {
    const char* set;
    const char* message;
  } bad[] = {
      {"title = x'41'", "Invalid column type Blob at index: 2, name: title"},
      {"unread = 'yes'", "Invalid column type Text at index: 8, name: unread"},
      {"unread = 4294967296", "Integer 4294967296 out of range at index: 8, name: unread"},
      {"summary = x'41'", "Invalid column type Blob at index: 3, name: summary"},
  };
  // A blob literal and the word 'yes' keep their storage class in the column, and 4294967296 is
  // 2^32, one more than 32 bits can hold. One bad row must fail the whole list, though a and b
  // still read well. The last UPDATE restores all three columns, so the next case meets only its
  // own fault.
  for (const Bad& b : bad) {
    ASSERT_TRUE(store->db().exec(fmt::format("UPDATE tasks SET {} WHERE id = 'c'", b.set).c_str()));
    auto r = get_task(*store, "c");
    ASSERT_FALSE(r) << b.set;
    EXPECT_EQ(r.error(), b.message);
    auto list = load_recent_tasks(*store);
    ASSERT_FALSE(list);  // no partial list
    ASSERT_TRUE(store->db().exec(
        "UPDATE tasks SET title = 't', unread = 0, summary = NULL WHERE id = 'c'"));
  }
}

TEST_F(TaskReads, PerSourceListsBindTheSourceName) {
  task("c1", "cursor", "running", "2");
  task("c2", "cursor", "waiting", "3");
  task("c3", "cursor", "completed", "4");
  task("z1", "zcode", "running", "5");
  // Active means running or waiting here, so c3 is left out and c2 (time 3) precedes c1 (time 2).
  // The id list below does include the completed c3.
  auto active = list_active_tasks_by_source(*store, TaskSource::cursor);
  ASSERT_TRUE(active);
  ASSERT_EQ(active->size(), 2u);
  EXPECT_EQ((*active)[0].id, "c2");
  auto ids = list_task_ids_by_source(*store, TaskSource::cursor);
  EXPECT_EQ(*ids, (std::vector<std::string>{"c3", "c2", "c1"}));
}

TEST_F(TaskReads, TitleUpdatesAndReadMarks) {
  task("t", "zcode", "running", "1");
  task("u", "zcode", "running", "1");
  // True means that a row changed. The new title is compared after trimming, so "New" a second
  // time gives false, as do a title of nothing but white space (U+3000 included) and an id that is
  // not stored.
  EXPECT_EQ(update_task_title(*store, "t", "  New  "), true);
  EXPECT_EQ(get("t")->title, "New");
  EXPECT_EQ(update_task_title(*store, "t", "New"), false);
  EXPECT_EQ(update_task_title(*store, "t", " \u3000 "), false);
  EXPECT_EQ(update_task_title(*store, "nobody", "x"), false);
  ASSERT_TRUE(mark_task_read(*store, "t"));
  // Marking an id that is not stored counts as success, unlike the false that a title update
  // gives.
  ASSERT_TRUE(mark_task_read(*store, "nobody"));
  EXPECT_FALSE(get("t")->unread);
  EXPECT_TRUE(get("u")->unread);
  ASSERT_TRUE(mark_all_tasks_read(*store));
  EXPECT_FALSE(get("u")->unread);
}

TEST_F(TaskReads, PruneKeepsActiveTasksAndCutsOldEvents) {
  // With 7 days kept, only old-done is both finished and too old. The two active tasks stay at any
  // age, but their events do not: e-old goes while its task remains.
  task("old-done", "zcode", "completed", ago(8));
  task("old-running", "zcode", "running", ago(8));
  task("old-waiting", "zcode", "waiting", ago(30));
  task("new-done", "zcode", "completed", ago(1));
  event("e-old", "old-running", "task.started", ago(8));
  event("e-new", "old-running", "task.progress", ago(1));
  ASSERT_TRUE(prune_task_history(*store, 7));
  EXPECT_FALSE(get("old-done"));
  EXPECT_TRUE(get("old-running"));
  EXPECT_TRUE(get("old-waiting"));
  EXPECT_TRUE(get("new-done"));
  EXPECT_EQ(count("SELECT count(*) FROM events"), 1);

  // Zero days removes the day-old finished task, yet the day-old event e-new of a running task is
  // expected to stay.
  ASSERT_TRUE(prune_task_history(*store, 0));
  EXPECT_FALSE(get("new-done"));
  EXPECT_EQ(count("SELECT count(*) FROM tasks"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM events"), 1);

  // The largest day count holds the cutoff at year 0 instead of overflowing.
  ASSERT_TRUE(prune_task_history(*store, UINT32_MAX));
  EXPECT_EQ(count("SELECT count(*) FROM events"), 1);
}

TEST_F(TaskReads, ReopenResumedCursorTasks) {
  // Aborted, then resumed: re-opened at the latest progress.
  task("r", "cursor", "cancelled", "T2", "T2");
  event("cursor-state:r:aborted", "r", "task.cancelled", "T2");
  event("p1", "r", "task.progress", "T3");
  event("p2", "r", "task.progress", "T4");
  // Aborted but never resumed.
  task("n", "cursor", "cancelled", "T2", "T2");
  event("cursor-state:n:aborted", "n", "task.cancelled", "T2");
  // Resumed, but the cancellation was not an abort.
  task("x", "cursor", "cancelled", "T2", "T2");
  event("cursor-state:x:stopped", "x", "task.cancelled", "T2");
  event("p3", "x", "task.progress", "T3");
  // Only r has both an event id ending in ":aborted" and later progress, so the count is 1. It
  // takes the time of its last progress, T4 and not T3, and loses its completion time.
  auto n = reopen_resumed_cursor_tasks(*store);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1);
  auto r = get("r");
  EXPECT_EQ(r->status, TaskStatus::running);
  EXPECT_EQ(r->updated_at, "T4");
  EXPECT_FALSE(r->completed_at);
  EXPECT_EQ(get("n")->status, TaskStatus::cancelled);
  EXPECT_EQ(get("x")->status, TaskStatus::cancelled);
}

TEST_F(TaskReads, BackfillGenerationOnTheNewestTerminalEventOnly) {
  task("c", "cursor", "completed", "T5", "T5");
  event("a", "c", "task.completed", "T3");
  event("b", "c", "task.completed", "T5");
  // A blank generation is refused, and " g1 " is stored trimmed. It lands on b (T5), the newest
  // terminal event, and a (T3) keeps NULL. The repeated call gives false because b already has a
  // generation.
  EXPECT_EQ(backfill_event_generation_id(*store, "c", "  "), false);
  EXPECT_EQ(backfill_event_generation_id(*store, "c", " g1 "), true);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE event_id = 'b' AND generation_id = 'g1'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM events WHERE event_id = 'a' AND generation_id IS NULL"), 1);
  EXPECT_EQ(backfill_event_generation_id(*store, "c", "g1"), false);

  // Progress at T6 follows the completion at T5, so the terminal event is no longer the task's
  // newest event and nothing is filled in.
  task("later", "cursor", "completed", "T5", "T5");
  event("l1", "later", "task.completed", "T5");
  event("l2", "later", "task.progress", "T6");
  EXPECT_EQ(backfill_event_generation_id(*store, "later", "g"), false);
}

}  // namespace
}  // namespace quillmoth
