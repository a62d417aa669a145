#include "seams/presence_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "fake/directory_watcher_fake.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Real inotify: the agent's folders appear level by level, each faster than a timer
// would look, and the wait ends with the file.
TEST(PresenceGate, WakesWhenTheFoldersAndThenThePathAppear) {
  const fs::path root = quillmoth::testing::test_root() / "user";
  fs::create_directories(root);
  const fs::path wanted = root / "a" / "b" / "state.db";
  auto watchers = platform::make_system_directory_watchers();
  PresenceGate gate({wanted, root / "elsewhere" / "logs"}, *watchers, "qm-watch-test");
  EXPECT_FALSE(gate.any_present());
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return gate.wait(stop.get_token()); });
  EXPECT_EQ(waited.wait_for(200ms), std::future_status::timeout);
  fs::create_directories(root / "a");
  std::this_thread::sleep_for(50ms);
  fs::create_directories(root / "a" / "b");
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(waited.wait_for(0ms), std::future_status::timeout);
  quillmoth::testing::write_file(wanted, "x");
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(waited.get());
  EXPECT_TRUE(gate.any_present());
  EXPECT_TRUE(gate.wait(stop.get_token()));  // present: no wait
}

TEST(PresenceGate, AStopEndsTheWaitAndNothingIsWatchedAfterwards) {
  const fs::path root = quillmoth::testing::test_root();
  platform::FakeDirectoryWatchers watchers;
  PresenceGate gate({root / "missing" / "x"}, watchers, "qm-watch-test");
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return gate.wait(stop.get_token()); });
  for (int i = 0; i < 200 && watchers.watched().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(watchers.watched(), (std::vector<std::pair<fs::path, bool>>{{root, false}}));
  watchers.push(platform::ChangeNotice{platform::ChangeKind::create, {root / "other"}, std::nullopt});
  EXPECT_EQ(waited.wait_for(100ms), std::future_status::timeout);  // not what it waits for
  stop.request_stop();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(watchers.watched().size(), 1u);  // the unrelated notice moved no watch
}

// Without inotify instances left the gate cannot watch: it looks again after a while
// instead of trying to create a watcher over and over at full speed.
TEST(PresenceGate, AWatcherThatCannotBeMadeIsTriedAgainOnlyAfterAPause) {
  platform::FakeDirectoryWatchers watchers;
  watchers.create_error = "Too many open files";
  PresenceGate gate({quillmoth::testing::test_root() / "missing" / "x"}, watchers, "qm-watch-test");
  std::stop_source stop;
  auto waited = std::async(std::launch::async, [&] { return gate.wait(stop.get_token()); });
  EXPECT_EQ(waited.wait_for(300ms), std::future_status::timeout);
  stop.request_stop();
  ASSERT_EQ(waited.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(watchers.thread_names(), std::vector<std::string>{"qm-watch-test"});
}

}  // namespace
}  // namespace quillmoth
