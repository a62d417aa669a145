#include <gtest/gtest.h>
#include <pthread.h>

#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/directory_watcher.h"
#include "test_env.h"

namespace quillmoth::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Collects notices and lets the test wait for one that matches.
struct Collector {
  std::mutex m;
  std::condition_variable cv;
  std::vector<ChangeNotice> notices;
  std::string thread;  // the name of the thread the notices came on

  ChangeCallback callback() {
    return [this](ChangeNotice n) {
      char name[32] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::lock_guard lock(m);
      thread = name;
      notices.push_back(std::move(n));
      cv.notify_all();
    };
  }
  bool wait_for(ChangeKind kind, const fs::path& path) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 5s, [&] {
      for (auto& n : notices)
        if (n.kind == kind && !n.paths.empty() && n.paths[0] == path) return true;
      return false;
    });
  }
  bool seen(ChangeKind kind, const fs::path& path) {
    std::lock_guard lock(m);
    for (auto& n : notices)
      if (n.kind == kind && !n.paths.empty() && n.paths[0] == path) return true;
    return false;
  }
};

TEST(InotifyWatcher, ReportsWriteRenameAndRemovalInOneFolder) {
  fs::path dir = testing::test_root() / "watched";
  fs::create_directories(dir / "sub");
  Collector c;
  auto w = make_system_directory_watchers()->create(c.callback(), 500ms, "qm-watch-test");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch(dir, false));

  testing::write_file(dir / "a.tmp", "{}");
  fs::rename(dir / "a.tmp", dir / "a.json");
  EXPECT_TRUE(c.wait_for(ChangeKind::close_write, dir / "a.tmp"));
  EXPECT_TRUE(c.wait_for(ChangeKind::rename_to, dir / "a.json"));
  fs::remove(dir / "a.json");
  EXPECT_TRUE(c.wait_for(ChangeKind::remove, dir / "a.json"));
  {
    std::lock_guard lock(c.m);
    EXPECT_EQ(c.thread, "qm-watch-test");  // the owner's name, not one shared by every watcher
  }

  // Not recursive: a file in a sub-folder is not reported.
  testing::write_file(dir / "sub" / "deep.json", "{}");
  testing::write_file(dir / "marker", "x");
  EXPECT_TRUE(c.wait_for(ChangeKind::close_write, dir / "marker"));
  EXPECT_FALSE(c.seen(ChangeKind::close_write, dir / "sub" / "deep.json"));
}

TEST(InotifyWatcher, RecursiveWatchFollowsFoldersCreatedLater) {
  fs::path dir = testing::test_root() / "tree";
  fs::create_directories(dir / "old");
  Collector c;
  auto w = make_system_directory_watchers()->create(c.callback(), 500ms, "qm-watch-test");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch(dir, true));

  testing::write_file(dir / "old" / "x.jsonl", "1");
  EXPECT_TRUE(c.wait_for(ChangeKind::close_write, dir / "old" / "x.jsonl"));

  fs::create_directories(dir / "new" / "nested");
  // Give the watcher a moment to add the new folders, then write inside.
  ASSERT_TRUE(c.wait_for(ChangeKind::create, dir / "new"));
  std::this_thread::sleep_for(50ms);
  testing::write_file(dir / "new" / "nested" / "y.jsonl", "2");
  EXPECT_TRUE(c.wait_for(ChangeKind::close_write, dir / "new" / "nested" / "y.jsonl") ||
              c.seen(ChangeKind::create, dir / "new" / "nested" / "y.jsonl"));
}

TEST(InotifyWatcher, WatchingAMissingFolderFails) {
  Collector c;
  auto w = make_system_directory_watchers()->create(c.callback(), 500ms, "qm-watch-test");
  ASSERT_TRUE(w);
  EXPECT_FALSE((*w)->watch(testing::test_root() / "nope", false));
}

}  // namespace
}  // namespace quillmoth::platform
