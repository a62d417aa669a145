/*
 * Runs the usage de-duplication repair against real stores seeded with small sets of rows, and
 * checks both the count it returns and the rows left behind. Each case writes session rows and
 * anonymous rows through the normal insert or batch path, calls the repair, then reads the tables
 * back. The later cases depend on order: a session row has to be stored and removed by a replay
 * first, so that the repair can only find it through the recorded safety copy.
 */
#include "usage/usage_dedup.h"

#include <gtest/gtest.h>

#include "usage_test_fixture.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
using namespace quillmoth::usage_test;

// The match compares this as exact text, so the same instant written with +00:00 instead of Z is a
// different key.
constexpr const char* kAt = "2025-03-04T05:06:07.089Z";

std::int64_t stored(TaskStore& store) { return count_of(store, "SELECT COUNT(*) FROM usage_records"); }

TEST(RepairUsageDedup, RemovesAnAnonymousRowWithOneSessionTwinOnce) {
  TaskStore store = open_store();
  UsageRecord twin = rollout("codex:s1:1", "s1", kAt);
  twin.model = "other-model";  // model and local date take no part in the match
  twin.local_date = "2025-03-03";
  ASSERT_EQ(write_usage_batch(store, std::vector{twin, anonymous_rollout(kAt)}, {}, std::nullopt), 2);

  EXPECT_EQ(repair_usage_dedup(store), 1);
  EXPECT_EQ(stored(store), 1);
  EXPECT_EQ(text_of(store, "SELECT id FROM usage_records WHERE source = ?1", "codex"), "codex:s1:1");
  // The removed flag matters later: a repair looks up only ids flagged 1 in the safety copy.
  EXPECT_EQ(count_of(store, "SELECT removed FROM usage_ignored_events"), 1);
  EXPECT_NE(text_of(store, "SELECT value FROM usage_maintenance WHERE key = ?1", kDedupBackupKey), "<none>");

  // Nothing left to do, and a rescan cannot bring the anonymous row back.
  EXPECT_EQ(repair_usage_dedup(store), 0);
  EXPECT_EQ(insert_usage_record(store, anonymous_rollout(kAt)), false);
  EXPECT_EQ(stored(store), 1);
}

TEST(RepairUsageDedup, LeavesRowsItCannotProveToBeDuplicates) {
  struct Case {
    const char* name;
    std::vector<UsageRecord> rows;
  };
  // This id lies inside the range the query scans, from codex:unknown: up to codex:unknown; but is
  // not that prefix plus occurred_at, so only the equality test keeps it out.
  UsageRecord not_anonymous_id = rollout("codex:unknown:elsewhere", "", kAt);
  UsageRecord other_source_twin = rollout("grok:s1", "s1", kAt);
  other_source_twin.source = TaskSource::grok_cli;
  const Case cases[] = {
      {"two sessions share the key",
       {rollout("a", "s1", kAt), rollout("b", "s2", kAt), anonymous_rollout(kAt)}},
      {"time differs only in form",
       {rollout("a", "s1", "2025-03-04T05:06:07.089+00:00"), anonymous_rollout(kAt)}},
      {"one count differs", {rollout("a", "s1", kAt, 100, 151), anonymous_rollout(kAt)}},
      {"id is not the anonymous form", {rollout("a", "s1", kAt), not_anonymous_id}},
      {"twin is not a codex rollout row", {other_source_twin, anonymous_rollout(kAt)}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own store, since a leftover twin or ignored id would change the next
    // result.
    TaskStore store = open_store("case" + std::to_string(n++));
    ASSERT_EQ(write_usage_batch(store, c.rows, {}, std::nullopt), static_cast<std::int64_t>(c.rows.size()));
    EXPECT_EQ(repair_usage_dedup(store), 0);
    EXPECT_EQ(stored(store), static_cast<std::int64_t>(c.rows.size()));
    // Finding nothing makes no safety copy.
    EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_maintenance"), 0);
  }
}

TEST(RepairUsageDedup, FindsATwinThatAnEarlierRemovalDeletedInTheSafetyCopy) {
  TaskStore store = open_store();
  const UsageRecord twin = rollout("codex:s1:1", "s1", kAt);
  ASSERT_EQ(insert_usage_record(store, twin), true);
  // An earlier replay removal deleted the session row and took the safety copy first.
  ASSERT_EQ(write_usage_batch(store, {}, std::vector{twin}, std::nullopt), 1);
  ASSERT_EQ(insert_usage_record(store, anonymous_rollout(kAt)), true);

  // The live index is empty here. The twin's id comes from the ignored events, its key from the
  // copy, and that single match removes the anonymous row.
  EXPECT_EQ(repair_usage_dedup(store), 1);
  EXPECT_EQ(stored(store), 0);
}

TEST(RepairUsageDedup, WithoutASafetyCopyARemovedTwinIsNotKnown) {
  TaskStore store = open_store();
  // Marks the id as removed with no copy path recorded, so the repair never reads the removed ids.
  ASSERT_TRUE(store.db().run("INSERT INTO usage_ignored_events VALUES ('codex:s1:1', 150, 1, 'then')"));
  ASSERT_EQ(insert_usage_record(store, anonymous_rollout(kAt)), true);
  EXPECT_EQ(repair_usage_dedup(store), 0);
  EXPECT_EQ(stored(store), 1);
}

TEST(RepairUsageDedup, AMissingSafetyCopyIsSkippedNotFatal) {
  TaskStore store = open_store();
  const UsageRecord twin = rollout("codex:s1:1", "s1", kAt);
  ASSERT_EQ(insert_usage_record(store, twin), true);
  ASSERT_EQ(write_usage_batch(store, {}, std::vector{twin}, std::nullopt), 1);
  const std::string copy = text_of(store, "SELECT value FROM usage_maintenance WHERE key = ?1", kDedupBackupKey);
  // Only the file goes; its recorded path stays, which leads the repair to warn and continue
  // instead of failing to open it.
  fs::remove(copy);
  ASSERT_EQ(insert_usage_record(store, rollout("codex:s2:1", "s2", "2025-03-05T00:00:00.000Z")), true);
  ASSERT_EQ(insert_usage_record(store, anonymous_rollout("2025-03-05T00:00:00.000Z")), true);

  // The live twin still matches; nothing else is lost and later runs keep working.
  auto r = repair_usage_dedup(store);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 1);
  EXPECT_EQ(stored(store), 1);
  // With no anonymous row left, this run ends at the first query, before the copy's path is read.
  EXPECT_EQ(repair_usage_dedup(store), 0);
}

}  // namespace
}  // namespace quillmoth
