#include "usage/store_copy.h"

#include <gtest/gtest.h>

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
  // Checkpoints and the safety-copy key belong to the old file.
  EXPECT_EQ(count_of(target, "SELECT COUNT(*) FROM usage_scan_checkpoints"), 0);
  EXPECT_EQ(count_of(target, "SELECT COUNT(*) FROM usage_maintenance"), 0);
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

TEST(CopyStoreToDirectory, StopsAtTheFirstUnreadableRowKeepingWhatWasWritten) {
  TaskStore source = filled_source();
  // A value of the wrong storage class; blobs sort after every text, so this event is last.
  ASSERT_TRUE(source.db().run(
      "INSERT INTO events (event_id, task_id, event_type, occurred_at) VALUES ('e3', 't1', 'x', X'00')"));

  auto copied = copy_store_to_directory(source, new_target());
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().find("Blob"), std::string::npos) << copied.error();

  auto target = open_task_store(new_target());
  ASSERT_TRUE(target);
  EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM tasks"), 2);
  EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM events"), 2);
  EXPECT_EQ(count_of(*target, "SELECT COUNT(*) FROM usage_records"), 0);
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
