#include "tasks/store_relink.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/timestamps.h"
#include "tasks/collector_state.h"
#include "tasks/tasks.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;

TaskEvent started(const std::string& task) {
  TaskEvent e;
  e.event_id = "relink:" + task;
  e.task_id = task;
  e.occurred_at = format_rfc3339_ms(std::chrono::system_clock::now());
  e.kind = TaskEventKind::started;
  e.source = TaskSource::codex;
  return e;
}

std::int64_t tasks_in_file(const fs::path& path) {
  auto store = open_task_store(path);
  EXPECT_TRUE(store) << store.error();
  if (!store) return -1;
  auto st = store->db().prepare("SELECT COUNT(*) FROM tasks");
  (void)st->step();
  return *st->integer(0);
}

struct StoreRelinkTest : ::testing::Test {
  fs::path cache = testing::test_root() / "cache";
  fs::path path = cache / "tasks.sqlite";
  fs::path app = testing::test_root() / "app";  // where a refused folder's store goes
  std::unique_ptr<CollectorState> state;
  void SetUp() override {
    fs::create_directory(app);
    fs::permissions(app, fs::perms::owner_all);
    auto store = open_task_store(path);
    ASSERT_TRUE(store) << store.error();
    state = std::make_unique<CollectorState>(std::move(*store));
  }
  void add(const std::string& task) {
    auto applied = state->with_store([&](TaskStore& s) { return apply_task_event(s, started(task)); });
    ASSERT_TRUE(applied) << applied.error();
  }
};

// The cache folder deleted while the store is open: at the next look the store is at its
// path again with everything the deleted file held, and later writes land there.
TEST_F(StoreRelinkTest, ADeletedStoreIsOpenedAgainWithWhatItHeld) {
  for (int i = 0; i < 3; ++i) add(fmt::format("t{}", i));
  auto none = relink_gone_store(*state, app);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  fs::remove_all(cache);
  EXPECT_TRUE(state->with_store([](TaskStore& s) { return store_file_gone(s); }));
  add("t3");  // into the deleted file, as the app did
  auto relinked = relink_gone_store(*state, app);
  ASSERT_TRUE(relinked) << relinked.error();
  ASSERT_TRUE(*relinked);
  EXPECT_EQ((*relinked)->path, path);
  EXPECT_FALSE((*relinked)->merged);
  EXPECT_EQ((*relinked)->tasks, 4);
  EXPECT_TRUE(fs::is_directory(cache / "inbox"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(state->with_store([](TaskStore& s) { return store_file_gone(s); }));
  add("t4");
  EXPECT_EQ(tasks_in_file(path), 5);
  EXPECT_EQ(state->with_reader([](TaskStore& s) { return *s.db().exists("SELECT 1 FROM tasks WHERE id = 't4'"); }), true);
  EXPECT_TRUE(store_relinked_notice(**relinked).find(path.string()) != std::string::npos);
}

// Another store put at the path: the open one's rows are added to it, nothing of either
// is lost.
TEST_F(StoreRelinkTest, AnotherStoreAtThePathGetsTheOpenOnesRows) {
  add("mine");
  fs::rename(cache, testing::test_root() / "cache-away");
  {
    auto other = open_task_store(path);
    ASSERT_TRUE(other) << other.error();
    ASSERT_TRUE(apply_task_event(*other, started("theirs")));
  }
  auto relinked = relink_gone_store(*state, app);
  ASSERT_TRUE(relinked) << relinked.error();
  ASSERT_TRUE(*relinked);
  EXPECT_TRUE((*relinked)->merged);
  EXPECT_EQ((*relinked)->tasks, 2);
  EXPECT_EQ(tasks_in_file(path), 2);
}

// A file where the folder was: the folder rule refuses it, as a start does, and the store
// goes to the application folder with everything it held, the file left as it is; the
// relinker first waits until a removal is over.
TEST_F(StoreRelinkTest, AFileInTheFoldersPlaceSendsTheStoreToTheApplicationFolder) {
  add("a");
  fs::remove_all(cache);
  StoreRelinker relinker(std::chrono::milliseconds(2000));
  const auto t0 = StoreRelinker::Clock::now();
  auto early = relinker.look(*state, app, t0);
  ASSERT_TRUE(early);
  EXPECT_FALSE(*early);
  EXPECT_FALSE(fs::exists(cache));  // nothing made while a removal may be under way
  testing::write_file(cache, "in the way");
  add("b");
  auto later = relinker.look(*state, app, t0 + std::chrono::milliseconds(2000));
  ASSERT_TRUE(later) << later.error();
  ASSERT_TRUE(*later);
  EXPECT_EQ((*later)->path, app / "tasks.sqlite");
  EXPECT_EQ((*later)->gone_from, path);
  ASSERT_TRUE((*later)->refused);
  EXPECT_EQ(testing::read_file(cache), "in the way");
  EXPECT_EQ(tasks_in_file(app / "tasks.sqlite"), 2);
  EXPECT_TRUE(fs::is_directory(app / "inbox"));
  const std::string notice = store_relinked_notice(**later);
  for (const std::string& part : {path.string(), (app / "tasks.sqlite").string(), *(*later)->refused})
    EXPECT_NE(notice.find(part), std::string::npos) << part << " in " << notice;
  add("c");
  EXPECT_EQ(tasks_in_file(app / "tasks.sqlite"), 3);
}

// No place at all (the application folder refused too): the open store stays in use and
// keeps what is written, until a later look finds a place.
TEST_F(StoreRelinkTest, WithNowhereToGoTheOpenStoreHoldsOn) {
  add("a");
  fs::remove_all(cache);
  testing::write_file(cache, "in the way");
  fs::remove_all(app);
  testing::write_file(app, "in the way too");
  auto refused = relink_gone_store(*state, app);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("cannot make " + cache.string() + " again"), std::string::npos) << refused.error();
  add("b");
  fs::remove(cache);
  auto relinked = relink_gone_store(*state, app);
  ASSERT_TRUE(relinked) << relinked.error();
  ASSERT_TRUE(*relinked);
  EXPECT_FALSE((*relinked)->gone_from);
  EXPECT_EQ(tasks_in_file(path), 2);
}

}  // namespace
}  // namespace quillmoth
