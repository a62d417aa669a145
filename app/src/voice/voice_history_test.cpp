/*
 * Runs the voice history store against real database files under the test root, with a hand-moved
 * clock in place of the system's and a recording sink for the events. A test opens a store,
 * inserts rows and reads them back through list, often after closing it or opening a second store
 * on the same folder, so that what reached the disk is checked and not just what the open handle
 * holds. Row order and pruning depend on the fixture's time, which moves only when a test adds to
 * it.
 */
#include "voice/voice_history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "base/timestamps.h"
#include "ipc/event_table.h"
#include "recording_event_sink.h"
#include "test_env.h"

namespace quillmoth::voice {
namespace {

using namespace std::chrono_literals;

// Leaves polish_model, raw_text, error_message and polish_ms unset, so that the nulls in the JSON
// can be checked; id and created_at are left for the store to fill.
VoiceHistoryEntry entry(std::string text, std::optional<std::string> app = std::nullopt) {
  VoiceHistoryEntry e;
  e.duration_ms = 1200;
  e.asr_model = "asr-1";
  e.final_text = std::move(text);
  e.target_app = std::move(app);
  e.status = "injected";
  e.asr_ms = 80;
  return e;
}

class HistoryTest : public ::testing::Test {
 protected:
  std::filesystem::path dir = quillmoth::testing::test_root() / "cache";
  RecordingEventSink events;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  // Reads the member at each call, so adding to now also moves the time of stores that are already
  // open. It holds the fixture's address, so a store must not outlive the test.
  WallClock clock = [this] { return now; };
};

TEST_F(HistoryTest, RowsRoundTripNewestFirstWithEvents) {
  auto store = VoiceHistoryStore::open(dir, 7, &events, clock);
  ASSERT_TRUE(store.is_open());
  store.insert(entry("first"));
  // Without this step both rows would carry the same time and newest first would not settle their
  // order.
  now += 1s;
  store.insert(entry("second", "Code"));
  auto rows = store.list(std::nullopt, std::nullopt);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].final_text, "second");
  // 3 characters of "vh-" and 36 of a UUID with its hyphens make 39.
  EXPECT_EQ((*rows)[0].id.size(), 39u);
  EXPECT_EQ((*rows)[0].id.substr(0, 3), "vh-");
  EXPECT_NE((*rows)[0].id, (*rows)[1].id);
  const auto json = write_history_entry((*rows)[1]);
  // The match starts at durationMs because the id and the time before it differ on each run; the
  // closing brace in the pattern pins polishMs as the last key.
  EXPECT_EQ(json.dump().find(R"("durationMs":1200,"pipelineMode":"managed","asrModel":"asr-1","polishModel":null,"rawText":null,"finalText":"first","targetApp":null,"status":"injected","errorMessage":null,"asrMs":80,"polishMs":null})") != std::string::npos, true) << json.dump();
  EXPECT_EQ(events.events().size(), 2u);
  EXPECT_EQ(events.events()[0].name, events::kVoiceHistoryUpdated);
}

// The cache folder deleted while the app runs, or another history put in its place: the
// next entry goes to a history at the path that holds everything, not into the lost file.
TEST_F(HistoryTest, AHistoryWhoseFileWentIsOpenedAgainAtItsPathWithItsRows) {
  // Opens a second store at the path, which sees only what a next start would find there. The
  // clock stands still in this test, so the rows share one time and are sorted by text to compare
  // them.
  auto texts = [&] {
    auto there = VoiceHistoryStore::open(dir, 7, nullptr, clock);
    std::vector<std::string> out;
    const auto rows = there.list(std::nullopt, std::nullopt);
    for (const auto& e : rows.value()) out.push_back(e.final_text);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto store = VoiceHistoryStore::open(dir, 7, &events, clock);
  store.insert(entry("before"));
  std::filesystem::remove_all(dir);
  store.insert(entry("after the removal"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"after the removal", "before"}));

  // Moved away, and a history of another start's made at the path meanwhile.
  std::filesystem::rename(dir / "voice.sqlite", quillmoth::testing::test_root() / "moved.sqlite");
  // SQLite keeps its write-ahead log and shared memory beside the database under these suffixes.
  // Left behind, they would belong to the moved file and not to the new one made next at this
  // path; remove just returns false when one is absent.
  for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(dir / (std::string("voice.sqlite") + suffix));
  // The temporary store closes at the end of this statement, leaving a file that holds this one
  // row. The insert after it must then join both histories: three rows from the open store and one
  // from here make the four expected.
  VoiceHistoryStore::open(dir, 7, nullptr, clock).insert(entry("another's"));
  store.insert(entry("after the swap"));
  EXPECT_EQ(texts(), (std::vector<std::string>{"after the removal", "after the swap", "another's", "before"}));

  // Gone again with nothing stored after: the history is back at its path once closed.
  std::filesystem::remove_all(dir);
  { VoiceHistoryStore closing = std::move(store); }
  // The closing store was destroyed at the end of its block, before this opens the path, so the
  // four rows can only come from what its destructor put back.
  EXPECT_EQ(texts().size(), 4u);
}

// The store the service is handed before its database is open lists nothing and keeps
// nothing; once it adopts the opened one it has that one's rows and events, and the pages
// are told to read it again.
TEST_F(HistoryTest, AStoreHandedOutBeforeItsDatabaseAdoptsTheOpenedOne) {
  {
    auto earlier = VoiceHistoryStore::open(dir, 7, &events, clock);
    earlier.insert(entry("kept from the last run"));
  }
  VoiceHistoryStore handed_out;
  handed_out.insert(entry("before the open"));
  auto none = handed_out.list(std::nullopt, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Drops the event of the earlier store's insert, so that the one counted next is the adoption's
  // own.
  events.clear();

  handed_out.adopt(VoiceHistoryStore::open(dir, 7, &events, clock));
  EXPECT_TRUE(handed_out.is_open());
  ASSERT_EQ(events.events().size(), 1u);
  EXPECT_EQ(events.events()[0].name, events::kVoiceHistoryUpdated);
  now += 1s;
  handed_out.insert(entry("after"));
  auto rows = handed_out.list(std::nullopt, std::nullopt);
  ASSERT_TRUE(rows);
  // The kept row and "after": the entry inserted before the adoption is not held back and added
  // later.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].final_text, "kept from the last run");
  EXPECT_EQ(events.events().size(), 2u);
}

TEST_F(HistoryTest, LimitsAndSearchWithWildcards) {
  auto store = VoiceHistoryStore::open(dir, 7, &events, clock);
  // 210 rows exceed the cap of 200, so a limit of 1000 shows the cap and not just the end of the
  // rows.
  for (int i = 0; i < 210; ++i) {
    now += 1ms;
    store.insert(entry(i == 3 ? "价格 50 元" : i == 4 ? "a5x0" : "row " + std::to_string(i), i == 5 ? std::optional<std::string>("CODE") : std::nullopt));
  }
  EXPECT_EQ(store.list(std::nullopt, std::nullopt)->size(), 50u);
  EXPECT_EQ(store.list(0, std::nullopt)->size(), 1u);
  EXPECT_EQ(store.list(1000, std::nullopt)->size(), 200u);
  EXPECT_EQ(store.list(std::nullopt, "   ")->size(), 50u);
  auto percent = store.list(200, "5%0");  // "%" is a wildcard: "5…0"
  ASSERT_TRUE(percent);
  std::vector<std::string> texts;
  for (auto& r : *percent) texts.push_back(r.final_text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "价格 50 元"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "a5x0"), texts.end());
  // "_" stands for exactly one character, so "50" does not match, and the numbers up to 209 have
  // no 5 two places before a 0.
  EXPECT_EQ(store.list(200, "5_0")->size(), 1u);  // "a5x0"
  // Found through target_app: row 5 has "CODE" there, and its text is just "row 5".
  EXPECT_EQ(store.list(200, "code")->size(), 1u);  // case of ASCII letters ignored
  EXPECT_EQ(store.list(200, "价格")->size(), 1u);
}

TEST_F(HistoryTest, DeleteClearAndRetention) {
  {
    auto store = VoiceHistoryStore::open(dir, 7, &events, clock);
    store.insert(entry("old"));
    // One hour past a day, so that reopening with a retention of 1 drops "old" and keeps "new".
    now += 25h;
    store.insert(entry("new"));
    events.clear();
    EXPECT_TRUE(store.remove("vh-missing"));
    EXPECT_EQ(events.events().size(), 1u);
  }
  {
    auto store = VoiceHistoryStore::open(dir, 1, &events, clock);
    auto rows = store.list(std::nullopt, std::nullopt);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].final_text, "new");
    EXPECT_TRUE(store.remove((*rows)[0].id));
    EXPECT_TRUE(store.list(std::nullopt, std::nullopt)->empty());
    // Leaves a row behind, so that the empty list after opening with 0 days comes from the
    // pruning.
    store.insert(entry("again"));
  }
  auto emptied = VoiceHistoryStore::open(dir, 0, &events, clock);
  EXPECT_TRUE(emptied.list(std::nullopt, std::nullopt)->empty());
  emptied.insert(entry("x"));
  EXPECT_TRUE(emptied.clear());
  EXPECT_TRUE(emptied.list(std::nullopt, std::nullopt)->empty());
}

TEST_F(HistoryTest, UnusableFolderLeavesAnAbsentStore) {
  // Only the parent is made, so that a plain file can take the folder's own name and opening must
  // fail.
  std::filesystem::create_directories(dir.parent_path());
  { std::ofstream(dir) << "a file where the folder should be"; }
  auto store = VoiceHistoryStore::open(dir, 7, &events, clock);
  EXPECT_FALSE(store.is_open());
  store.insert(entry("lost"));
  EXPECT_TRUE(store.list(std::nullopt, std::nullopt)->empty());
  EXPECT_TRUE(store.clear());
  EXPECT_TRUE(events.events().empty());
}

}  // namespace
}  // namespace quillmoth::voice
