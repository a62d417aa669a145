#include "usage/usage_records.h"

#include <gtest/gtest.h>

#include <regex>

#include <fmt/format.h>

#include "usage_test_fixture.h"
#include "write_lock_holder.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
using namespace quillmoth::usage_test;

UsageRecord antigravity(std::optional<std::string> session, std::optional<std::string> model,
                        std::int64_t total = 10) {
  UsageRecord r;
  r.id = "ag:1";
  r.source = TaskSource::antigravity;
  r.external_event_id = "ag-ext-1";
  r.session_id = std::move(session);
  r.model = std::move(model);
  r.occurred_at = "2025-03-04T05:06:07.089Z";
  r.local_date = "2025-03-04";
  r.input_tokens = 4;
  r.output_tokens = 6;
  r.total_tokens = total;
  r.collection_method = "antigravity-native";
  r.accuracy = "approximate";
  return r;
}

// Lets the store grow by about `bytes` more, then fails its writes as a full disk would.
void leave_room(TaskStore& store, std::int64_t bytes) {
  const auto pages = count_of(store, "PRAGMA page_count");
  const auto page = count_of(store, "PRAGMA page_size");
  ASSERT_TRUE(store.db().exec(fmt::format("PRAGMA max_page_count = {}", pages + (bytes + page - 1) / page).c_str()));
}

std::string stored_model(TaskStore& store, std::string_view id) {
  return text_of(store, "SELECT model FROM usage_records WHERE id = ?1", id);
}

TEST(InsertUsageRecord, GenericFormOnlyFillsAMissingModel) {
  struct Case {
    std::optional<std::string> stored, incoming;
    bool changed;
    std::string after;
  };
  const Case cases[] = {
      {"gpt-5", "gpt-6", false, "gpt-5"},
      {std::nullopt, "gpt-6", true, "gpt-6"},
      {"", "gpt-6", true, "gpt-6"},
      {std::nullopt, "", false, "<none>"},
      {std::nullopt, std::nullopt, false, "<none>"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after);
    TaskStore store = open_store("case" + std::to_string(n++));
    UsageRecord first = rollout("r1", "s1");
    first.model = c.stored;
    ASSERT_EQ(insert_usage_record(store, first), true);
    UsageRecord again = first;
    again.model = c.incoming;
    again.total_tokens = 999;  // counts never change through the generic form
    EXPECT_EQ(insert_usage_record(store, again), c.changed);
    EXPECT_EQ(stored_model(store, "r1"), c.after);
    EXPECT_EQ(count_of(store, "SELECT total_tokens FROM usage_records"), 150);
  }
}

TEST(InsertUsageRecord, SameExternalIdUnderAnotherIdIsAConstraintError) {
  TaskStore store = open_store();
  ASSERT_EQ(insert_usage_record(store, rollout("r1", "s1")), true);
  UsageRecord other = rollout("r2", "s1");
  other.external_event_id = "r1";
  auto r = insert_usage_record(store, other);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("UNIQUE constraint failed"), std::string::npos) << r.error();
}

TEST(InsertUsageRecord, AntigravityNativeUpdatesOnlyItsOwnSessionWhenSomethingDiffers) {
  struct Case {
    const char* name;
    std::optional<std::string> session;
    std::optional<std::string> model;
    std::int64_t total;
    bool changed;
    std::string model_after;
    std::int64_t total_after;
  };
  const Case cases[] = {
      {"identical", "s1", "gemini", 10, false, "gemini", 10},
      {"count differs", "s1", "gemini", 11, true, "gemini", 11},
      {"no model keeps the stored one", "s1", std::nullopt, 12, true, "gemini", 12},
      {"no model and nothing else differs", "s1", std::nullopt, 10, false, "gemini", 10},
      {"model differs", "s1", "gemini-2", 10, true, "gemini-2", 10},
      {"other session", "s2", "gemini", 11, false, "gemini", 10},
      {"no session never matches", std::nullopt, "gemini", 11, false, "gemini", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskStore store = open_store(c.name);
    ASSERT_EQ(insert_usage_record(store, antigravity("s1", "gemini")), true);
    EXPECT_EQ(insert_usage_record(store, antigravity(c.session, c.model, c.total)), c.changed);
    EXPECT_EQ(stored_model(store, "ag:1"), c.model_after);
    EXPECT_EQ(count_of(store, "SELECT total_tokens FROM usage_records"), c.total_after);
  }
}

TEST(InsertUsageRecord, AntigravityNativeWritesItsConstantsAndLeavesOtherRowsAlone) {
  TaskStore store = open_store();
  ASSERT_EQ(insert_usage_record(store, antigravity("s1", std::nullopt)), true);
  EXPECT_EQ(text_of(store, "SELECT accuracy FROM usage_records WHERE id = ?1", "ag:1"), "exact");

  // A stored antigravity row of another method is not native: the native form never touches it.
  TaskStore other = open_store("other");
  UsageRecord generic = antigravity("s1", "gemini");
  generic.collection_method = "antigravity-log";
  ASSERT_EQ(insert_usage_record(other, generic), true);
  EXPECT_EQ(text_of(other, "SELECT accuracy FROM usage_records WHERE id = ?1", "ag:1"), "approximate");
  EXPECT_EQ(insert_usage_record(other, antigravity("s1", "gemini", 99)), false);
  EXPECT_EQ(count_of(other, "SELECT total_tokens FROM usage_records"), 10);
}

TEST(InsertUsageRecord, IgnoredCodexIdIsDroppedQuietlyOtherSourcesAreNot) {
  TaskStore store = open_store();
  ASSERT_TRUE(store.db().run("INSERT INTO usage_ignored_events VALUES ('x1', 5, 1, 'now')"));
  EXPECT_EQ(insert_usage_record(store, rollout("x1", "s1")), false);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_records"), 0);

  UsageRecord grok = rollout("x1", "s1");
  grok.source = TaskSource::grok_cli;
  grok.collection_method = "grok-unified-log";
  EXPECT_EQ(insert_usage_record(store, grok), true);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_records"), 1);
}

TEST(WriteUsageBatch, IsOneTransactionWithItsCheckpoint) {
  TaskStore store = open_store();
  const UsageRecord a = rollout("a", "s1");
  const UsageRecord b = rollout("b", "s1");
  const UsageCheckpoint cp{"/logs/rollout-1.jsonl.zst", "size=10;mtime=1"};
  EXPECT_EQ(write_usage_batch(store, std::vector{a, b}, {}, cp), 2);
  EXPECT_EQ(checkpoint_matches(store, cp.path, cp.fingerprint), true);
  EXPECT_EQ(checkpoint_matches(store, cp.path, "size=11;mtime=1"), false);
  EXPECT_EQ(checkpoint_matches(store, "/logs/other", cp.fingerprint), false);

  // A record that breaks the (source, external id) rule fails the whole batch: the new
  // record before it and the new fingerprint are rolled back.
  UsageRecord clash = rollout("c", "s1");
  clash.external_event_id = "a";
  auto failed = write_usage_batch(store, std::vector{rollout("d", "s1"), clash}, {},
                                  UsageCheckpoint{cp.path, "changed"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("UNIQUE"), std::string::npos);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_records"), 2);
  EXPECT_EQ(checkpoint_matches(store, cp.path, cp.fingerprint), true);

  // An empty batch still commits its checkpoint; a second fingerprint replaces the first.
  EXPECT_EQ(write_usage_batch(store, {}, {}, UsageCheckpoint{cp.path, "v2"}), 0);
  EXPECT_EQ(checkpoint_matches(store, cp.path, "v2"), true);
  EXPECT_EQ(checkpoint_matches(store, cp.path, cp.fingerprint), false);
  // Records already stored count nothing.
  EXPECT_EQ(write_usage_batch(store, std::vector{a, b}, {}, std::nullopt), 0);
}

// A batch with replays reads before it writes; while another connection writes the same
// file it waits for the lock and then lands whole.
TEST(WriteUsageBatch, WaitsForAnotherConnectionsWriteLock) {
  TaskStore store = open_store();
  const UsageRecord stored = rollout("dup", "s1");
  ASSERT_EQ(write_usage_batch(store, std::vector{stored}, {}, std::nullopt), 1);
  ASSERT_EQ(write_usage_batch(store, {}, std::vector{stored}, std::nullopt), 1);  // the one safety copy
  quillmoth::testing::WriteLockHolder holder(quillmoth::testing::test_root() / "cache" / "tasks.sqlite",
                                             std::chrono::seconds(1));
  auto written = write_usage_batch(store, std::vector{rollout("new", "s1")},
                                   std::vector{rollout("replay", "s1")}, UsageCheckpoint{"/r.jsonl.zst", "fp"});
  const auto done = std::chrono::steady_clock::now();
  holder.wait();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, 1);
  EXPECT_GE(done, holder.released_at());
  EXPECT_EQ(checkpoint_matches(store, "/r.jsonl.zst", "fp"), true);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_ignored_events"), 2);
}

TEST(WriteUsageBatch, FirstRemovalMakesTheSafetyCopyAndRecordsIt) {
  TaskStore store = open_store();
  const UsageRecord kept = rollout("keep", "s1", "2025-03-04T05:06:07.089Z", 7, 8);
  const UsageRecord replay = rollout("dup", "s1");
  ASSERT_EQ(write_usage_batch(store, std::vector{kept, replay}, {}, std::nullopt), 2);

  EXPECT_EQ(write_usage_batch(store, {}, std::vector{replay}, std::nullopt), 1);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_records WHERE id = 'dup'"), 0);
  EXPECT_EQ(count_of(store, "SELECT removed FROM usage_ignored_events WHERE id = 'dup'"), 1);
  EXPECT_EQ(count_of(store, "SELECT total_tokens FROM usage_ignored_events WHERE id = 'dup'"), 150);
  EXPECT_TRUE(std::regex_match(
      text_of(store, "SELECT repaired_at FROM usage_ignored_events WHERE id = ?1", "dup"),
      std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  const std::string backup = text_of(store, "SELECT value FROM usage_maintenance WHERE key = ?1",
                                     kDedupBackupKey);
  const fs::path folder = quillmoth::testing::test_root() / "cache" / "usage-backups";
  EXPECT_EQ(fs::path(backup).parent_path(), folder);
  EXPECT_TRUE(std::regex_match(
      fs::path(backup).filename().string(),
      std::regex("before-dedup-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.sqlite")));
  // The copy was taken before the removal, so it still holds the removed row.
  {
    auto copy = sqlite::Db::open(backup, SQLITE_OPEN_READONLY);
    ASSERT_TRUE(copy) << copy.error();
    auto st = copy->prepare("SELECT COUNT(*) FROM usage_records WHERE id = 'dup'");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->integer(0), 1);
  }

  // With the key present no further copy is made, and the trigger keeps the removed
  // replay out when a rescan offers it again.
  const UsageRecord second = rollout("dup2", "s1", "2025-03-05T00:00:00.000Z");
  ASSERT_EQ(insert_usage_record(store, second), true);
  EXPECT_EQ(write_usage_batch(store, std::vector{replay}, std::vector{second}, std::nullopt), 1);
  int copies = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    copies += entry.path().extension() == ".sqlite";
  }
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_records WHERE id = 'dup'"), 0);
}

TEST(WriteUsageBatch, ReplaysThatAreNotTheStoredRowOrHaveNoRow) {
  TaskStore store = open_store();
  UsageRecord grok = rollout("grok", "s1");
  grok.source = TaskSource::grok_cli;
  grok.collection_method = "grok-unified-log";
  ASSERT_EQ(write_usage_batch(store, std::vector{rollout("other-count", "s1"), grok}, {}, std::nullopt), 2);

  UsageRecord changed = rollout("other-count", "s1");
  changed.reasoning_tokens = 6;
  const auto replays = std::vector{changed, grok, rollout("never-stored", "s1")};
  EXPECT_EQ(write_usage_batch(store, {}, replays, std::nullopt), 0);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_records"), 2);
  // Only the replay without a stored row is remembered, with removed 0; no copy was needed.
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_ignored_events"), 1);
  EXPECT_EQ(count_of(store, "SELECT removed FROM usage_ignored_events WHERE id = 'never-stored'"), 0);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_maintenance"), 0);
  EXPECT_FALSE(fs::exists(quillmoth::testing::test_root() / "cache" / "usage-backups"));
}

TEST(WriteUsageBatch, SameReplayTwiceCountsOnceAndKeepsTheFirstRecording) {
  TaskStore store = open_store();
  const UsageRecord r = rollout("dup", "s1");
  ASSERT_EQ(insert_usage_record(store, r), true);
  EXPECT_EQ(write_usage_batch(store, {}, std::vector{r, r}, std::nullopt), 1);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_ignored_events"), 1);
  EXPECT_EQ(count_of(store, "SELECT removed FROM usage_ignored_events"), 1);
}

TEST(WriteUsageBatch, FailedBatchKeepsTheCopyButRemovesNothing) {
  TaskStore store = open_store();
  const UsageRecord r = rollout("dup", "s1");
  ASSERT_EQ(insert_usage_record(store, r), true);
  UsageRecord holder = rollout("holder", "s1");
  holder.external_event_id = "held";
  ASSERT_EQ(insert_usage_record(store, holder), true);
  UsageRecord clash = rollout("clash", "s1");
  clash.external_event_id = "held";
  ASSERT_FALSE(write_usage_batch(store, std::vector{clash}, std::vector{r}, std::nullopt));
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_records WHERE id = 'dup'"), 1);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_ignored_events"), 0);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_maintenance"), 1);
}

TEST(WriteUsageBatch, BackupFolderThatCannotBeMadeStopsTheRemoval) {
  TaskStore store = open_store();
  const UsageRecord r = rollout("dup", "s1");
  ASSERT_EQ(insert_usage_record(store, r), true);
  quillmoth::testing::write_file(quillmoth::testing::test_root() / "cache" / "usage-backups", "x");
  auto failed = write_usage_batch(store, {}, std::vector{r}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_records"), 1);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_ignored_events"), 0);
}

// A folder where no file can be made (even by root): the copy fails, and its reason comes
// after the sentence that nothing was removed.
TEST(WriteUsageBatch, ACopyThatCannotBeWrittenStopsTheRemovalAndSaysSo) {
  TaskStore store = open_store();
  const UsageRecord r = rollout("dup", "s1");
  ASSERT_EQ(insert_usage_record(store, r), true);
  fs::create_directory_symlink("/proc/self", quillmoth::testing::test_root() / "cache" / "usage-backups");
  auto failed = write_usage_batch(store, {}, std::vector{r}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("用量备份失败，未清理历史数据：") && failed.error().text().size() > 45)
      << failed.error();
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_records"), 1);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_ignored_events"), 0);
}

TEST(WriteUsageBatch, AStoreWithoutAFileRemovesWithoutACopy) {
  auto store = open_task_store(":memory:");
  ASSERT_TRUE(store) << store.error();
  const UsageRecord r = rollout("dup", "s1");
  ASSERT_EQ(insert_usage_record(*store, r), true);
  EXPECT_EQ(write_usage_batch(*store, {}, std::vector{r}, std::nullopt), 1);
  EXPECT_EQ(count_of(*store, "SELECT COUNT(*) FROM usage_maintenance"), 0);
}

// Counts the commits of a connection while alive.
class CommitCounter {
 public:
  explicit CommitCounter(TaskStore& store) : db_(store.db().handle()) {
    sqlite3_commit_hook(db_, [](void* n) { return ++*static_cast<int*>(n), 0; }, &commits_);
  }
  ~CommitCounter() { sqlite3_commit_hook(db_, nullptr, nullptr); }
  int commits() const { return commits_; }

 private:
  sqlite3* db_;
  int commits_ = 0;
};

TEST(WriteUsageFiles, ManyFilesOneCommitAndAFailingFileFallsAlone) {
  TaskStore store = open_store();
  ASSERT_EQ(write_usage_batch(store, std::vector{rollout("a", "s1")}, {}, std::nullopt), 1);
  UsageRecord clash = rollout("c", "s1");
  clash.external_event_id = "a";  // the same external id as a stored row: a constraint error
  const std::vector<UsageRecord> one{rollout("b1", "s2"), rollout("b2", "s2")};
  const std::vector<UsageRecord> bad{rollout("d", "s3"), clash};
  const std::vector<UsageRecord> three{rollout("e", "s4"), rollout("a", "s1")};  // "a" is stored already
  const std::vector<UsageFileWrite> files = {
      {one, {}, UsageCheckpoint{"/r/1.jsonl.zst", "f1"}},
      {bad, {}, UsageCheckpoint{"/r/2.jsonl.zst", "f2"}},
      {three, {}, UsageCheckpoint{"/r/3.jsonl.zst", "f3"}},
  };
  CommitCounter counter(store);
  auto results = write_usage_files(store, files);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0], 2);
  ASSERT_FALSE(results[1]);
  EXPECT_NE(results[1].error().text().find("UNIQUE"), std::string::npos);
  EXPECT_EQ(results[2], 1);
  EXPECT_EQ(counter.commits(), 1);
  // The failing file left neither its first record nor its checkpoint.
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_records WHERE id = 'd'"), 0);
  EXPECT_EQ(checkpoint_matches(store, "/r/2.jsonl.zst", "f2"), false);
  EXPECT_EQ(checkpoint_matches(store, "/r/1.jsonl.zst", "f1"), true);
  EXPECT_EQ(checkpoint_matches(store, "/r/3.jsonl.zst", "f3"), true);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_records"), 4);
}


// Several refused files in one group cost one retry of the group, not one each, and the
// store ends as if every file had been written on its own in turn: also a file refused
// in the first pass only for what a refused file before it had left there.
TEST(WriteUsageFiles, ManyRefusedFilesCostOneRetryWithTheSameOutcome) {
  auto stored_row = std::vector{rollout("a", "s1")};
  std::vector<std::vector<UsageRecord>> records;
  for (int i = 0; i < 12; ++i) {
    std::vector<UsageRecord> file{rollout(fmt::format("r{}", i), fmt::format("s{}", i))};
    if (i % 3 == 1) {
      UsageRecord clash = rollout(fmt::format("c{}", i), "s1");
      clash.external_event_id = "a";
      file.push_back(clash);
    }
    records.push_back(std::move(file));
  }
  // Takes the external id that refused file 1 wrote before its refusal.
  records[2][0].external_event_id = records[1][0].external_event_id;
  std::vector<UsageFileWrite> files;
  for (std::size_t i = 0; i < records.size(); ++i) {
    files.push_back({records[i], {}, UsageCheckpoint{fmt::format("/r/{}.jsonl.zst", i), "f"}});
  }

  TaskStore alone = open_store("alone");
  ASSERT_EQ(write_usage_batch(alone, stored_row, {}, std::nullopt), 1);
  std::vector<Result<std::int64_t>> expected;
  for (const UsageFileWrite& f : files) expected.push_back(write_usage_files(alone, std::span(&f, 1)).front());

  TaskStore store = open_store("group");
  ASSERT_EQ(write_usage_batch(store, stored_row, {}, std::nullopt), 1);
  int rollbacks = 0;
  sqlite3_rollback_hook(store.db().handle(), [](void* n) { ++*static_cast<int*>(n); }, &rollbacks);
  CommitCounter counter(store);
  auto results = write_usage_files(store, files);
  sqlite3_rollback_hook(store.db().handle(), nullptr, nullptr);
  ASSERT_EQ(results.size(), expected.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].has_value(), expected[i].has_value()) << i;
    if (results[i] && expected[i]) EXPECT_EQ(*results[i], *expected[i]) << i;
  }
  EXPECT_TRUE(results[2]);
  EXPECT_EQ(rollbacks, 1);
  EXPECT_EQ(counter.commits(), 1);
  EXPECT_EQ(usage_digest(store), usage_digest(alone));
}

// The repair's own lookup of ignored ids stands in for the trigger: the same rows and
// the same counts, through the retry after a failing file too, and the trigger works
// again for this connection afterwards.
TEST(WriteUsageFiles, OwnLookupOfIgnoredIdsGivesTheTriggersOutcome) {
  UsageRecord grok = rollout("ignored", "s9");
  grok.source = TaskSource::grok_cli;
  grok.collection_method = "grok-unified-log";
  UsageRecord clash = rollout("clash", "s3");
  clash.external_event_id = "kept";  // the external id of a stored row: a constraint error
  UsageRecord no_model = rollout("kept", "s0");
  no_model.model.reset();
  const std::vector<UsageRecord> first{rollout("ignored", "s1"), rollout("a1", "s1"), grok};
  const std::vector<UsageRecord> replay{rollout("r1", "s2")};
  const std::vector<UsageRecord> second{rollout("r1", "s2"), rollout("a2", "s2"), antigravity("ag-s", "m")};
  const std::vector<UsageRecord> bad{rollout("d", "s3"), clash};
  const std::vector<UsageRecord> fourth{rollout("kept", "s0"), rollout("a4", "s4")};
  // Ids spread so widely that the ignored ids between them outnumber the records.
  const std::vector<UsageRecord> fifth{rollout("b0", "s6"), rollout("m07", "s6"), rollout("y9", "s6")};
  const std::vector<UsageFileWrite> files = {
      {first, {}, UsageCheckpoint{"/r/1.jsonl", "f1"}},
      {second, replay, UsageCheckpoint{"/r/2.jsonl", "f2"}},
      {bad, {}, UsageCheckpoint{"/r/3.jsonl", "f3"}},
      {fourth, {}, UsageCheckpoint{"/r/4.jsonl", "f4"}},
      {fifth, {}, UsageCheckpoint{"/r/5.jsonl", "f5"}},
  };
  std::string outcome[2];
  for (IgnoredIdCheck check : {IgnoredIdCheck::trigger, IgnoredIdCheck::lookup}) {
    SCOPED_TRACE(check == IgnoredIdCheck::trigger ? "trigger" : "lookup");
    const int k = check == IgnoredIdCheck::trigger ? 0 : 1;
    TaskStore store = open_store(k == 0 ? "trigger" : "lookup");
    ASSERT_TRUE(store.db().run("INSERT INTO usage_ignored_events VALUES ('ignored', 5, 1, 'then')"));
    for (int m = 0; m < 40; ++m) {
      ASSERT_TRUE(store.db().run("INSERT INTO usage_ignored_events VALUES (?1, 5, 1, 'then')",
                                 {fmt::format("m{:02d}", m)}));
    }
    ASSERT_EQ(insert_usage_record(store, no_model), true);

    auto results = write_usage_files(store, files, check);
    ASSERT_EQ(results.size(), 5u);
    EXPECT_EQ(results[0], 2);  // "a1" and the other source's "ignored"
    EXPECT_EQ(results[1], 2);  // "r1" recorded as a replay first, so only "a2" and the Antigravity row
    EXPECT_FALSE(results[2]);
    EXPECT_EQ(results[3], 2);  // the stored row's model filled in, and "a4"
    EXPECT_EQ(results[4], 2);  // "m07" is ignored
    outcome[k] = usage_digest(store);

    // The trigger is on again for this connection.
    EXPECT_EQ(insert_usage_record(store, rollout("ignored", "s5")), false);
    EXPECT_EQ(insert_usage_record(store, rollout("r1", "s5")), false);
  }
  EXPECT_EQ(outcome[1], outcome[0]);
  EXPECT_NE(outcome[0].find("r:ignored,grok-cli"), std::string::npos) << outcome[0];
  EXPECT_EQ(outcome[0].find("r:ignored,codex"), std::string::npos) << outcome[0];
  EXPECT_EQ(outcome[0].find("r:r1,codex"), std::string::npos) << outcome[0];
  EXPECT_NE(outcome[0].find("r:kept,codex,kept,s0,gpt-5"), std::string::npos) << outcome[0];
}

// With no id ignored beforehand, a replay one file of the group records drops the same
// record in a later file of the group, as the trigger does: through write_usage_files
// with either check, and through the writer.
TEST(WriteUsageFiles, AReplayOfAnEarlierFileIsIgnoredLaterInTheGroup) {
  const std::vector<UsageRecord> first{rollout("a0", "s1")};
  const std::vector<UsageRecord> replay{rollout("r1", "s2")};
  const std::vector<UsageRecord> later{rollout("r1", "s2"), rollout("a2", "s2")};
  const std::vector<UsageFileWrite> files = {
      {first, {}, std::nullopt}, {{}, replay, std::nullopt}, {later, {}, std::nullopt}};
  const std::vector<Result<std::int64_t>> expected{1, 0, 1};
  std::string outcome[3];
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    TaskStore store = open_store(fmt::format("replay-{}", k));
    if (k == 2) {
      UsageFilesWriter writer(store, IgnoredIdCheck::lookup);
      for (const UsageFileWrite& f : files) writer.add(f);
      EXPECT_EQ(writer.finish(), expected);
    } else {
      EXPECT_EQ(write_usage_files(store, files, k == 0 ? IgnoredIdCheck::trigger : IgnoredIdCheck::lookup), expected);
    }
    outcome[k] = usage_digest(store);
  }
  EXPECT_EQ(outcome[1], outcome[0]);
  EXPECT_EQ(outcome[2], outcome[0]);
  EXPECT_EQ(outcome[0].find("r1,codex"), std::string::npos) << outcome[0];
  EXPECT_NE(outcome[0].find("a2,codex"), std::string::npos) << outcome[0];
}

// The first removal of the store's life needs the safety copy, which cannot be made
// inside a transaction: what came before is committed first, so the copy holds it.
TEST(WriteUsageFiles, TheFirstRemovalSplitsTheBatchAroundTheSafetyCopy) {
  TaskStore store = open_store();
  const UsageRecord stored = rollout("dup", "s1");
  ASSERT_EQ(write_usage_batch(store, std::vector{stored}, {}, std::nullopt), 1);
  const std::vector<UsageRecord> before{rollout("before", "s2")};
  const std::vector<UsageRecord> replays{stored};
  const std::vector<UsageRecord> after{rollout("after", "s3")};
  const std::vector<UsageFileWrite> files = {{before, {}, std::nullopt},
                                             {{}, replays, UsageCheckpoint{"/r/x.jsonl.zst", "fx"}},
                                             {after, {}, std::nullopt}};
  CommitCounter counter(store);
  auto results = write_usage_files(store, files);
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 1);
  EXPECT_EQ(results[2], 1);
  EXPECT_EQ(counter.commits(), 3);  // before the copy, the copy's own record, after it
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_records WHERE id = 'dup'"), 0);
  EXPECT_EQ(checkpoint_matches(store, "/r/x.jsonl.zst", "fx"), true);
  const std::string backup = text_of(store, "SELECT value FROM usage_maintenance WHERE key = ?1", kDedupBackupKey);
  auto copy = sqlite::Db::open(backup, SQLITE_OPEN_READONLY);
  ASSERT_TRUE(copy) << copy.error();
  auto st = copy->prepare("SELECT COUNT(*) FROM usage_records WHERE id IN ('dup', 'before')");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->integer(0), 2);
}

TEST(WriteUsageFiles, WaitsForAnotherConnectionsWriteLock) {
  TaskStore store = open_store();
  const std::vector<UsageRecord> one{rollout("x1", "s1")};
  const std::vector<UsageRecord> two{rollout("x2", "s2")};
  const std::vector<UsageFileWrite> files = {{one, {}, std::nullopt}, {two, {}, std::nullopt}};
  quillmoth::testing::WriteLockHolder holder(quillmoth::testing::test_root() / "cache" / "tasks.sqlite",
                                             std::chrono::seconds(1));
  auto results = write_usage_files(store, files);
  holder.wait();
  EXPECT_EQ(results[0], 1);
  EXPECT_EQ(results[1], 1);
}

// A full disk met in the middle of a group is the connection's fault, not the file's: the
// group stops there, every file gives it and nothing lands, and no record is written a
// second time (each file was written again for every later one, blamed in turn).
TEST(WriteUsageFiles, AFullDiskEndsTheGroupInsteadOfFailingEachFileInTurn) {
  TaskStore store = open_store();
  constexpr int kFiles = 40;
  constexpr int kPerFile = 5;
  std::vector<std::vector<UsageRecord>> records(kFiles);
  std::vector<UsageFileWrite> files;
  for (int f = 0; f < kFiles; ++f) {
    for (int i = 0; i < kPerFile; ++i) {
      records[f].push_back(rollout(fmt::format("f{}-{}", f, i), fmt::format("s{}", f)));
      records[f].back().model = std::string(1500, 'm');
    }
    files.push_back({records[f], {}, UsageCheckpoint{fmt::format("/r/{}.jsonl", f), "fp"}});
  }
  // Room for about a quarter of them.
  leave_room(store, 80 << 10);
  int inserts = 0;
  sqlite3_update_hook(
      store.db().handle(),
      [](void* n, int op, const char*, const char* table, sqlite3_int64) {
        if (op == SQLITE_INSERT && std::string_view(table) == "usage_records") ++*static_cast<int*>(n);
      },
      &inserts);
  auto results = write_usage_files(store, files);
  sqlite3_update_hook(store.db().handle(), nullptr, nullptr);

  ASSERT_EQ(results.size(), files.size());
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::no_space) << r.error();
  }
  EXPECT_GT(inserts, kPerFile);  // the disk filled after a few files, not at once
  EXPECT_LT(inserts, kFiles * kPerFile);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_records"), 0);
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_scan_checkpoints"), 0);

  // With room again the same files land.
  ASSERT_TRUE(store.db().exec("PRAGMA max_page_count = 1073741823"));
  for (const auto& r : write_usage_files(store, files)) EXPECT_EQ(r, kPerFile);
}


// The writer that writes each file as it is added lands what write_usage_files lands for
// the same group, with the same results: a plain group in one commit, and one whose
// trouble (a failing file, the first removal's safety copy, a full disk) makes it hand
// the group over. The writer is used for a second group afterwards too.
TEST(UsageFilesWriter, GivesWriteUsageFilesOutcome) {
  UsageRecord clash = rollout("c", "s1");
  clash.external_event_id = "a";  // the external id of a stored row: a constraint error
  const UsageRecord stored = rollout("a", "s1");
  const std::vector<UsageRecord> one{rollout("b1", "s2"), rollout("b2", "s2")};
  const std::vector<UsageRecord> bad{rollout("d", "s3"), clash};
  const std::vector<UsageRecord> replays{stored};
  const std::vector<UsageRecord> big{rollout("g1", "s5"), rollout("g2", "s5")};
  std::vector<UsageRecord> wide(30, rollout("", "s6"));
  for (size_t i = 0; i < wide.size(); ++i) {
    wide[i].id = wide[i].external_event_id = fmt::format("w{}", i);
    wide[i].model = std::string(1500, 'm');
  }
  const UsageFileWrite plain{one, {}, UsageCheckpoint{"/r/1.jsonl", "f1"}};
  const UsageFileWrite failing{bad, {}, UsageCheckpoint{"/r/2.jsonl", "f2"}};
  const UsageFileWrite removing{{}, replays, UsageCheckpoint{"/r/3.jsonl", "f3"}};
  const UsageFileWrite last{big, {}, UsageCheckpoint{"/r/4.jsonl", "f4"}};
  const UsageFileWrite filling{wide, {}, UsageCheckpoint{"/r/5.jsonl", "f5"}};
  struct Case {
    const char* name;
    std::vector<UsageFileWrite> group;
    int failed;  // the files write_usage_files gives an error for
    bool disk_full = false;
    int commits = -1;  // of the writer, when it matters
  };
  const std::vector<Case> cases = {
      {"plain", {plain, last}, 0, false, 1},
      {"failing", {plain, failing, last}, 1},
      {"removing", {plain, removing, last}, 0},
      {"full disk", {plain, filling, last}, 3, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome[2];
    std::vector<Result<std::int64_t>> results[2];
    for (int k = 0; k < 2; ++k) {
      TaskStore store = open_store(fmt::format("w{}-{}", n, k));
      ASSERT_EQ(write_usage_batch(store, std::vector{stored}, {}, std::nullopt), 1);
      if (c.disk_full) {
        leave_room(store, 32 << 10);
      }
      if (k == 0) {
        results[k] = write_usage_files(store, c.group, IgnoredIdCheck::lookup);
      } else {
        UsageFilesWriter writer(store, IgnoredIdCheck::lookup);
        CommitCounter counter(store);
        for (const UsageFileWrite& f : c.group) writer.add(f);
        results[k] = writer.finish();
        if (c.commits >= 0) {
          EXPECT_EQ(counter.commits(), c.commits);
        }
        if (c.disk_full) {
          ASSERT_TRUE(store.db().exec("PRAGMA max_page_count = 1073741823"));
        }
        // The same writer takes the next group.
        const std::vector<UsageRecord> next{rollout("n1", "s7")};
        writer.add({next, {}, std::nullopt});
        EXPECT_EQ(writer.finish(), std::vector<Result<std::int64_t>>{1});
        ASSERT_TRUE(store.db().run("DELETE FROM usage_records WHERE id = 'n1'"));
      }
      outcome[k] = usage_digest(store);
    }
    EXPECT_EQ(std::ranges::count_if(results[0], [](const auto& r) { return !r; }), c.failed);
    EXPECT_EQ(results[1], results[0]);
    EXPECT_EQ(outcome[1], outcome[0]);
    ++n;
  }
}

// A writer dropped before its group's commit leaves nothing of the group.
TEST(UsageFilesWriter, DroppedBeforeFinishWritesNothing) {
  TaskStore store = open_store();
  const std::vector<UsageRecord> one{rollout("b1", "s2")};
  {
    UsageFilesWriter writer(store, IgnoredIdCheck::lookup);
    writer.add({one, {}, UsageCheckpoint{"/r/1.jsonl", "f1"}});
  }
  EXPECT_EQ(count_of(store, "SELECT COUNT(*) FROM usage_records"), 0);
  EXPECT_EQ(checkpoint_matches(store, "/r/1.jsonl", "f1"), false);
  // The connection's triggers are on again.
  ASSERT_TRUE(store.db().run("INSERT INTO usage_ignored_events VALUES ('x', 5, 1, 'then')"));
  EXPECT_EQ(insert_usage_record(store, rollout("x", "s5")), false);
}

}  // namespace
}  // namespace quillmoth
