#include "usage/antigravity/collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "fake/directory_watcher_fake.h"
#include "store/task_store.h"
#include "test_env.h"

namespace quillmoth {
namespace {

using namespace std::chrono_literals;

// The first pass runs at once and reports its status; a stop ends the 15-second pause
// at once and joins the thread; a running collector refuses a second start, a stopped
// one starts again.
TEST(AntigravityCollector, PassesUntilStoppedAndStopsAtOnce) {
  auto store = open_task_store(testing::test_root() / "antigravity-collector.sqlite");
  ASSERT_TRUE(store) << store.error();
  std::mutex mutex;
  std::condition_variable changed;
  int announcements = 0;
  UsageStatus status([&](std::string_view) {
    std::lock_guard lock(mutex);
    ++announcements;
    changed.notify_all();
  });
  std::atomic<int> passes = 0;
  StoreRunner runner = [&](const std::function<void(TaskStore&)>& fn) {
    fn(*store);
    ++passes;
    return true;
  };
  const std::vector<std::filesystem::path> folders = {testing::test_root() / "no-conversations"};

  AntigravityCollector collector;
  ASSERT_TRUE(collector.start(runner, &status, nullptr, folders));
  EXPECT_FALSE(collector.start(runner, &status, nullptr, folders));
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return announcements > 0; }));
  }
  std::string state;
  for (const auto& item : status.list())
    if (item.source == "antigravity") state = item.state;
  EXPECT_EQ(state, "missing");

  const auto asked = std::chrono::steady_clock::now();
  collector.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
  EXPECT_EQ(passes.load(), 1);
  collector.stop();

  ASSERT_TRUE(collector.start(runner, &status, nullptr, folders));
  collector.stop();
}

// While no conversation folder exists the thread sleeps past many pauses; the folder's
// appearance (a notice on the folder above it) brings a pass at once, and from then on
// the pauses are timed again.
TEST(AntigravityCollector, SleepsWhileTheFoldersAreAbsentAndPassesOnceOneAppears) {
  auto store = open_task_store(testing::test_root() / "antigravity-gate.sqlite");
  ASSERT_TRUE(store) << store.error();
  std::atomic<int> passes = 0;
  StoreRunner runner = [&](const std::function<void(TaskStore&)>& fn) {
    fn(*store);
    ++passes;
    return true;
  };
  const std::filesystem::path parent = testing::test_root() / "antigravity";
  std::filesystem::create_directories(parent);
  const std::filesystem::path folder = parent / "conversations";
  platform::FakeDirectoryWatchers watchers;
  auto until = [](auto done) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    return done();
  };

  AntigravityCollector collector;
  ASSERT_TRUE(collector.start(runner, nullptr, nullptr, {folder}, &watchers, 20ms));
  ASSERT_TRUE(until([&] { return !watchers.watched().empty(); }));
  EXPECT_EQ(watchers.watched().front(), std::make_pair(parent, false));
  watchers.push({platform::ChangeKind::create, {parent / "other"}, std::nullopt});
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(passes.load(), 1);  // fifteen pauses passed, and an unrelated notice came

  std::filesystem::create_directories(folder);
  watchers.push({platform::ChangeKind::create, {folder}, std::nullopt});
  EXPECT_TRUE(until([&] { return passes.load() >= 4; }));  // the appearance, then timed pauses
  collector.stop();
}

}  // namespace
}  // namespace quillmoth
