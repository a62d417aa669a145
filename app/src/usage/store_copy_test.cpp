#include "usage/store_copy.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tasks/task_reads.h"
#include "tasks/tasks.h"
#include "usage_test_fixture.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
using namespace quillmoth::usage_test;

TaskRecord task(std::string id, std::string title, std::string updated_at) {
  TaskRecord t;
  t.id = std::move(id);
  t.source = TaskSource::cursor;
  t.title = std::move(title);
  t.summary = "summary";
  t.status = TaskStatus::completed;
  t.started_at = "2025-01-01T00:00:00.000Z";
  t.updated_at = std::move(updated_at);
  t.completed_at = t.updated_at;
  t.unread = true;
  t.action = TaskAction{"查看结果", "cursor://open"};
  return t;
}

Status add_event(TaskStore& store, std::string_view id, std::string_view task_id,
                 const std::optional<std::string>& generation = std::nullopt) {
  auto r = store.db().run(
      "INSERT INTO events (event_id, task_id, event_type, occurred_at, generation_id) "
      "VALUES (?1, ?2, 'task.started', '2025-01-01T00:00:00.000Z', ?3)",
      {id, task_id, generation});
  if (!r) return std::unexpected(r.error());
  return {};
}

fs::path new_target() { return quillmoth::testing::test_root() / "moved" / "cache" / "tasks.sqlite"; }

// A source store with a bit of everything, including the bookkeeping tables.
TaskStore filled_source() {
  TaskStore s = open_store("old");
  EXPECT_TRUE(upsert_task(s, task("t1", "first", "2025-01-02T00:00:00.000Z")));
  EXPECT_TRUE(upsert_task(s, task("t2", "second", "2025-01-03T00:00:00.000Z")));
  EXPECT_TRUE(add_event(s, "e1", "t1", "gen-1"));
  EXPECT_TRUE(add_event(s, "e2", "t2"));
  UsageRecord odd = rollout("odd", "s1");
  odd.source = TaskSource::grok_cli;
  const UsageRecord removed = rollout("codex:unknown:2025-03-01T00:00:00.000Z", "", "2025-03-01T00:00:00.000Z");
  EXPECT_EQ(write_usage_batch(s, std::vector{rollout("u1", "s1"), odd, removed}, {},
                              UsageCheckpoint{"/logs/a.jsonl", "fp"}),
            3);
  EXPECT_TRUE(s.db().run("UPDATE usage_records SET source = 'mystery' WHERE id = 'odd'"));
  // The anonymous row is removed as a replay: recorded as ignored, with the safety copy.
  EXPECT_EQ(write_usage_batch(s, {}, std::vector{removed}, std::nullopt), 1);
  return s;
}

TEST(CopyStoreToDirectory, CarriesTasksEventsUsageAndIgnoredUsageIntoANewFolder) {
  TaskStore source = filled_source();
  ASSERT_TRUE(copy_store_to_directory(source, new_target()));

  auto opened = open_task_store(new_target());
  ASSERT_TRUE(opened) << opened.error();
  TaskStore& target = *opened;
  for (const char* id : {"t1", "t2"}) {
    EXPECT_EQ(get_task(target, id), get_task(source, id)) << id;
  }
  EXPECT_EQ(text_of(target, "SELECT generation_id FROM events WHERE event_id = ?1", "e1"), "gen-1");
  EXPECT_EQ(text_of(target, "SELECT generation_id FROM events WHERE event_id = ?1", "e2"), "<none>");
  EXPECT_EQ(count_of(target, "SELECT COUNT(*) FROM usage_records"), 2);
  EXPECT_EQ(text_of(target, "SELECT source FROM usage_records WHERE id = ?1", "odd"), "unknown");
  EXPECT_EQ(text_of(target, "SELECT model FROM usage_records WHERE id = ?1", "u1"), "gpt-5");

  // The removed replay stays removed: a rescan in the new folder cannot count it again.
  EXPECT_EQ(count_of(target, "SELECT removed FROM usage_ignored_events"), 1);
  EXPECT_EQ(insert_usage_record(target, rollout("codex:unknown:2025-03-01T00:00:00.000Z", "",
                                                "2025-03-01T00:00:00.000Z")),
            false);
  // The checkpoints come with the rows they account for; the safety copy lies in the old
  // folder, so its key stays behind and the new folder makes its own.
  EXPECT_EQ(count_of(target, "SELECT COUNT(*) FROM usage_scan_checkpoints"), 1);
  EXPECT_EQ(count_of(target, "SELECT COUNT(*) FROM usage_maintenance WHERE key = 'dedup-v1-backup'"), 0);
  EXPECT_EQ(count_of(target, "SELECT COUNT(*) FROM usage_maintenance WHERE key = 'moved-from'"), 1);
  EXPECT_FALSE(fs::exists(new_target().string() + ".moving"));
  // The source was only read.
  EXPECT_EQ(count_of(source, "SELECT COUNT(*) FROM usage_maintenance"), 1);
  EXPECT_EQ(count_of(source, "SELECT COUNT(*) FROM usage_records"), 2);
}

TEST(CopyStoreToDirectory, AddsToAnExistingTargetWithItsConflictRules) {
  TaskStore source = filled_source();
  {
    auto target = open_task_store(new_target());
    ASSERT_TRUE(target) << target.error();
    TaskRecord stale = task("t1", "stale title", "2030-01-01T00:00:00.000Z");
    stale.action.reset();
    stale.summary.reset();
    ASSERT_TRUE(upsert_task(*target, stale));
    ASSERT_TRUE(add_event(*target, "e1", "other-task"));
    ASSERT_TRUE(target->db().run("INSERT INTO usage_ignored_events VALUES ('u1', 1, 0, 'earlier')"));
    ASSERT_TRUE(upsert_task(*target, task("t9", "only here", "2025-01-01T00:00:00.000Z")));
  }
  ASSERT_TRUE(copy_store_to_directory(source, new_target()));

  auto target = open_task_store(new_target());
  ASSERT_TRUE(target);
  EXPECT_EQ(get_task(*target, "t1"), get_task(source, "t1"));  // every column overwritten
  EXPECT_TRUE(get_task(*target, "t9").value().has_value());     // never emptied
  EXPECT_EQ(text_of(*target, "SELECT task_id FROM events WHERE event_id = ?1", "e1"), "other-task");
  EXPECT_EQ(text_of(*target, "SELECT repaired_at FROM usage_ignored_events WHERE id = ?1", "u1"), "earlier");
  // u1 is a Codex record the target has listed as ignored: it is not inserted.
  EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM usage_records WHERE id = 'u1'"), 0);
  EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM usage_records WHERE id = 'odd'"), 1);
}

TEST(CopyStoreToDirectory, AFailedCopyLeavesTheTargetAsItWas) {
  TaskStore source = filled_source();
  // A value of the wrong storage class; blobs sort after every text, so this event is last.
  ASSERT_TRUE(source.db().run(
      "INSERT INTO events (event_id, task_id, event_type, occurred_at) VALUES ('e3', 't1', 'x', X'00')"));
  {
    auto target = open_task_store(new_target());
    ASSERT_TRUE(target);
    ASSERT_TRUE(upsert_task(*target, task("t9", "only here", "2025-01-01T00:00:00.000Z")));
  }

  auto copied = copy_store_to_directory(source, new_target());
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().text().find("Blob"), std::string::npos) << copied.error();

  auto target = open_task_store(new_target());
  ASSERT_TRUE(target);
  EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM tasks"), 1);
  EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM events"), 0);
  EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM usage_maintenance WHERE key = 'moved-from'"), 0);
}

// Enough usage rows for the copy to report progress part-way through its rows.
TaskStore big_source() {
  TaskStore s = filled_source();
  std::vector<UsageRecord> rows;
  for (int i = 0; i < 5000; ++i) rows.push_back(rollout("bulk-" + std::to_string(i), "s" + std::to_string(i)));
  EXPECT_EQ(write_usage_batch(s, rows, {}, std::nullopt), 5000);
  return s;
}

// A move killed at its first report of progress, in a child process: into a new folder
// (page copy) and into a folder that has a store (rows added to it).
TEST(CopyStoreToDirectory, AMoveKilledPartWayIsNeverTakenForAStoreAndTheNextOneCompletesIt) {
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "folder with a store" : "new folder");
    for (const char* folder : {"moved", "old"}) fs::remove_all(quillmoth::testing::test_root() / folder);
    TaskStore source = big_source();
    const std::string source_file = source.db().file_name();
    if (existing) {
      auto target = open_task_store(new_target());
      ASSERT_TRUE(target);
      ASSERT_TRUE(upsert_task(*target, task("t9", "only here", "2025-01-01T00:00:00.000Z")));
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      (void)copy_store_file_to_directory(source_file, new_target(), [](const StoreCopyProgress& p) {
        if (p.done > 0) ::kill(::getpid(), SIGKILL);
      });
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the copy ended before it was killed";

    if (existing) {
      auto target = open_task_store(new_target());
      ASSERT_TRUE(target);
      EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM tasks"), 1);
      EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM usage_records"), 0);
    } else {
      // Only the temporary name exists: nothing opens it as the folder's store.
      EXPECT_FALSE(fs::exists(new_target()));
      EXPECT_TRUE(fs::exists(new_target().string() + ".moving"));
    }
    ASSERT_TRUE(copy_store_file_to_directory(source_file, new_target()));
    auto target = open_task_store(new_target());
    ASSERT_TRUE(target);
    EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM usage_records"), 5002);
    EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM tasks"), existing ? 3 : 2);
    EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM events"), 2);
    EXPECT_FALSE(fs::exists(new_target().string() + ".moving"));
  }
}

// A store the old implementation left half-filled (rows written one by one, cut off) is
// completed by the next move, each row once.
TEST(CopyStoreToDirectory, CompletesAPartlyFilledStoreWithNoRowTwice) {
  TaskStore source = big_source();
  {
    auto target = open_task_store(new_target());
    ASSERT_TRUE(target);
    ASSERT_TRUE(upsert_task(*target, task("t1", "first", "2025-01-02T00:00:00.000Z")));
    ASSERT_TRUE(add_event(*target, "e1", "t1", "gen-1"));
    ASSERT_TRUE(insert_usage_record(*target, rollout("bulk-1", "s1")));
  }
  std::vector<StoreCopyProgress> reports;
  ASSERT_TRUE(copy_store_file_to_directory(source.db().file_name(), new_target(),
                                           [&](const StoreCopyProgress& p) { reports.push_back(p); }));
  auto target = open_task_store(new_target());
  ASSERT_TRUE(target);
  EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM usage_records"), 5002);
  EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM events"), 2);
  EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM tasks"), 2);
  ASSERT_GE(reports.size(), 2u);
  EXPECT_FALSE(reports.front().bytes);
  EXPECT_EQ(reports.back().done, reports.back().total);
}

// What the old store records after the copy reaches the new one when it is first opened
// as the application's store; a store that is gone leaves the new one as it is.
TEST(BringOverSinceMove, TakesWhatTheOldStoreGotAfterTheCopyOnce) {
  TaskStore source = filled_source();
  ASSERT_TRUE(copy_store_to_directory(source, new_target()));
  TaskRecord changed = task("t1", "renamed later", "2025-02-01T00:00:00.000Z");
  ASSERT_TRUE(upsert_task(source, changed));
  ASSERT_TRUE(upsert_task(source, task("t3", "new later", "2025-02-02T00:00:00.000Z")));
  ASSERT_TRUE(add_event(source, "e9", "t3"));
  ASSERT_EQ(write_usage_batch(source, std::vector{rollout("u9", "s9")}, {}, std::nullopt), 1);

  auto target = open_task_store(new_target());
  ASSERT_TRUE(target);
  auto brought = bring_over_since_move(*target);
  ASSERT_TRUE(brought) << brought.error();
  ASSERT_TRUE(brought->has_value());
  EXPECT_EQ((*brought)->from, fs::path(source.db().file_name()));
  EXPECT_EQ(get_task(*target, "t1").value()->title, "renamed later");
  EXPECT_TRUE(get_task(*target, "t3").value().has_value());
  EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM events"), 3);
  EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM usage_records"), 3);
  EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM usage_maintenance WHERE key = 'moved-from'"), 0);
  auto again = bring_over_since_move(*target);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_value());

  // A copy whose old store is gone by the first start: an error, and nothing changes.
  const fs::path other = quillmoth::testing::test_root() / "other" / "tasks.sqlite";
  ASSERT_TRUE(copy_store_to_directory(*target, other));
  auto second = open_task_store(other);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->db().run("UPDATE usage_maintenance SET value = json_set(value, '$.store', '/nowhere/tasks.sqlite') "
                               "WHERE key = 'moved-from'"));
  auto gone = bring_over_since_move(*second);
  EXPECT_FALSE(gone);
  EXPECT_EQ(count_of(*second, "SELECT COUNT(*) FROM tasks"), 3);
  EXPECT_EQ(count_of(*second, "SELECT COUNT(*) FROM usage_maintenance WHERE key = 'moved-from'"), 0);
}

TEST(CopyStoreToDirectory, ReportsTheSystemMessageWhenTheFolderCannotBeMade) {
  TaskStore source = filled_source();
  quillmoth::testing::write_file(quillmoth::testing::test_root() / "moved", "a file");
  auto copied = copy_store_to_directory(source, new_target());
  ASSERT_FALSE(copied);
  EXPECT_FALSE(copied.error().empty());
}

}  // namespace
}  // namespace quillmoth
