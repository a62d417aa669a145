/*
 * Exercises the system directory watcher end to end against real folders under the test root.
 * Tests make a watcher from a factory, change files on disk and check which notices arrive in a
 * collector, which the watcher's thread fills and the test thread polls or waits on. Since notices
 * come asynchronously, a check that something was not reported follows a wait for a later event.
 * The cases cover plain, recursive and entries-only watches, watches shared by two watchers,
 * teardown under load, queue overflow, and lost, moved or missing folders.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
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
  // Guards both notices and thread, which are written on the watcher's thread and read by the
  // test. Code that reads them directly must take it too.
  std::mutex m;
  std::condition_variable cv;
  std::vector<ChangeNotice> notices;
  std::string thread;  // the name of the thread the notices came on

  // The returned function keeps a pointer to this collector, so the collector must outlive the
  // watcher. The tests declare it first, which makes it the later of the two to be destroyed.
  ChangeCallback callback() {
    return [this](ChangeNotice n) {
      // Linux limits a thread name to 16 bytes with its terminator, so 32 is enough for the call
      // to succeed.
      char name[32] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::lock_guard lock(m);
      thread = name;
      notices.push_back(std::move(n));
      cv.notify_all();
    };
  }
  // Searches everything collected so far, not just new arrivals, so a notice that came before the
  // call counts and waits need not follow the order of events. Only the first path of a notice is
  // compared. Gives false after five seconds without a match.
  bool wait_for(ChangeKind kind, const fs::path& path) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 5s, [&] {
      for (auto& n : notices)
        if (n.kind == kind && !n.paths.empty() && n.paths[0] == path) return true;
      return false;
    });
  }
  bool wait_for_fault(WatchFault fault) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 5s, [&] {
      for (auto& n : notices)
        if (n.error && n.fault == fault) return true;
      return false;
    });
  }
  // Looks once without waiting, so false can simply mean "not yet". A negative check is meaningful
  // only after waiting for an event that was caused later.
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
  // The rename does not wait for the write's notice: the event is already queued under the old
  // name, and is expected with that name although the file has moved on.
  fs::rename(dir / "a.tmp", dir / "a.json");
  EXPECT_TRUE(c.wait_for(ChangeKind::close_write, dir / "a.tmp"));
  EXPECT_TRUE(c.wait_for(ChangeKind::rename_to, dir / "a.json"));
  fs::remove(dir / "a.json");
  EXPECT_TRUE(c.wait_for(ChangeKind::remove, dir / "a.json"));
  {
    std::lock_guard lock(c.m);
    // The name given to create was "qm-watch-test", yet the notices come on a thread with another
    // name.
    EXPECT_EQ(c.thread, "qm-watch");  // the one reader of every watcher
  }

  // Not recursive: a file in a sub-folder is not reported.
  testing::write_file(dir / "sub" / "deep.json", "{}");
  // Events are queued in order, so once the marker's notice is in, one for the earlier deep.json
  // would have been collected as well.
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

  // Both levels are made in one go, so "nested" may exist before "new" is watched and then causes
  // no event of its own there. The watcher has to find it by looking inside.
  fs::create_directories(dir / "new" / "nested");
  // Give the watcher a moment to add the new folders, then write inside.
  ASSERT_TRUE(c.wait_for(ChangeKind::create, dir / "new"));
  std::this_thread::sleep_for(50ms);
  testing::write_file(dir / "new" / "nested" / "y.jsonl", "2");
  // Either notice will do, as the file may be discovered as new rather than seen being closed.
  EXPECT_TRUE(c.wait_for(ChangeKind::close_write, dir / "new" / "nested" / "y.jsonl") ||
              c.seen(ChangeKind::create, dir / "new" / "nested" / "y.jsonl"));
}

TEST(InotifyWatcher, TwoWatchersOfOneFolderShareItsWatchAndEndApart) {
  fs::path dir = testing::test_root() / "shared";
  fs::create_directories(dir);
  auto factory = make_system_directory_watchers();
  Collector a, b;
  auto wa = factory->create(a.callback(), 500ms, "qm-watch-a");
  auto wb = factory->create(b.callback(), 500ms, "qm-watch-b");
  ASSERT_TRUE(wa && wb);
  ASSERT_TRUE((*wa)->watch(dir, false));
  // The same folder is asked for with different depth, so what is delivered has to be decided per
  // watcher.
  ASSERT_TRUE((*wb)->watch(dir, true));
  EXPECT_TRUE((*wa)->is_live(dir));
  EXPECT_FALSE((*wa)->is_live(dir / "other"));
  testing::write_file(dir / "one", "1");
  EXPECT_TRUE(a.wait_for(ChangeKind::close_write, dir / "one"));
  EXPECT_TRUE(b.wait_for(ChangeKind::close_write, dir / "one"));
  // Each as it asked: only the recursive one follows a new sub-folder.
  fs::create_directories(dir / "sub");
  ASSERT_TRUE(b.wait_for(ChangeKind::create, dir / "sub"));
  testing::write_file(dir / "sub" / "deep", "d");
  EXPECT_TRUE(b.wait_for(ChangeKind::close_write, dir / "sub" / "deep") || b.seen(ChangeKind::create, dir / "sub" / "deep"));
  EXPECT_FALSE(a.seen(ChangeKind::close_write, dir / "sub" / "deep"));

  // The first watcher's end leaves the second one's watch of the same folder alive.
  wa->reset();
  testing::write_file(dir / "two", "2");
  EXPECT_TRUE(b.wait_for(ChangeKind::close_write, dir / "two"));
  EXPECT_FALSE(a.seen(ChangeKind::close_write, dir / "two"));
  EXPECT_TRUE((*wb)->is_live(dir));
  EXPECT_FALSE(factory->fallback());
}

// A watcher of a folder's entries hears of files coming and going, not of their writes,
// also when it shares the folder's watch with one that wants the writes, whichever came
// first; the one that wants them keeps them.
TEST(InotifyWatcher, AWatchOfEntriesHearsNoWritesWhateverElseWatchesTheFolder) {
  fs::path dir = testing::test_root() / "entries";
  fs::create_directories(dir);
  auto factory = make_system_directory_watchers();
  Collector entries, writes;
  auto we = factory->create(entries.callback(), 500ms, "qm-watch-e");
  auto ww = factory->create(writes.callback(), 500ms, "qm-watch-w");
  ASSERT_TRUE(we && ww);
  ASSERT_TRUE((*ww)->watch(dir, false));
  ASSERT_TRUE((*we)->watch_entries(dir));
  EXPECT_TRUE((*we)->is_live(dir));
  testing::write_file(dir / "log", "1");
  ASSERT_TRUE(writes.wait_for(ChangeKind::close_write, dir / "log"));
  EXPECT_TRUE(entries.wait_for(ChangeKind::create, dir / "log"));
  {
    // Appending to an existing file causes a modify and no create. The stream is buffered, so the
    // byte reaches the file when the scope closes it.
    std::ofstream more(dir / "log", std::ios::app);
    more << "2";
  }
  ASSERT_TRUE(writes.wait_for(ChangeKind::modify, dir / "log"));
  fs::remove(dir / "log");
  // The removal is queued after the append, so having it shows that the reader is past the writes
  // checked next.
  EXPECT_TRUE(entries.wait_for(ChangeKind::remove, dir / "log"));
  EXPECT_FALSE(entries.seen(ChangeKind::modify, dir / "log"));
  EXPECT_FALSE(entries.seen(ChangeKind::close_write, dir / "log"));

  // Alone on the folder after the other ended: still no writes, still the entries.
  ww->reset();
  testing::write_file(dir / "again", "1");
  ASSERT_TRUE(entries.wait_for(ChangeKind::create, dir / "again"));
  fs::rename(dir / "again", dir / "moved");
  EXPECT_TRUE(entries.wait_for(ChangeKind::rename_to, dir / "moved"));
  EXPECT_FALSE(entries.seen(ChangeKind::close_write, dir / "again"));
}

TEST(InotifyWatcher, NoCallbackAfterTheDestructorReturnsWhileEventsFlow) {
  fs::path dir = testing::test_root() / "busy";
  fs::create_directories(dir);
  auto factory = make_system_directory_watchers();
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Rewrites eight files in rotation, f0 to f7, so that i = 9 writes f1 again, and events keep
    // coming without the folder growing.
    for (int i = 0; !stop; ++i) testing::write_file(dir / ("f" + std::to_string(i % 8)), "x");
  });
  for (int round = 0; round < 40; ++round) {
    // Declared before the watcher because its callback refers to them.
    std::atomic<bool> gone{false};
    std::atomic<int> late{0}, calls{0};
    auto w = factory->create(
        [&](ChangeNotice) {
          if (gone) ++late;
          ++calls;
          std::this_thread::sleep_for(100us);  // a slow owner widens the race
        },
        500ms, "qm-watch-test");
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->watch(dir, false));
    while (calls == 0) std::this_thread::sleep_for(100us);
    w->reset();
    // Set only once the destructor has returned, so a callback that starts from here on is counted
    // as late. The short sleep gives a stray one time to show up.
    gone = true;
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(late, 0) << "round " << round;
  }
  stop = true;
  writer.join();
}

TEST(InotifyWatcher, AnOverflowReachesEveryWatcher) {
  fs::path dir = testing::test_root() / "flood";
  fs::create_directories(dir);
  auto factory = make_system_directory_watchers();
  // The first watcher holds the reader back until the system's queue has overflowed.
  std::mutex gate;
  // Locked before any event exists, so the first callback blocks on the gate. The reader is
  // shared, so the second watcher gets nothing meanwhile either.
  std::unique_lock held(gate);
  Collector a, b;
  auto wa = factory->create(
      [&](ChangeNotice n) {
        std::lock_guard wait(gate);
        a.callback()(std::move(n));
      },
      500ms, "qm-watch-a");
  auto wb = factory->create(b.callback(), 500ms, "qm-watch-b");
  ASSERT_TRUE(wa && wb);
  ASSERT_TRUE((*wa)->watch(dir, false));
  ASSERT_TRUE((*wb)->watch(dir, false));
  // Two files written in turn: the system merges only repeats of the same event.
  int fd1 = ::open((dir / "a").c_str(), O_WRONLY | O_CREAT, 0644);
  int fd2 = ::open((dir / "b").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd1, 0);
  ASSERT_GE(fd2, 0);
  // Even i writes "a" and odd i writes "b", so neighbouring events differ and are not merged.
  // 50000 of them exceed the kernel's usual queue limit of 16384.
  for (int i = 0; i < 50000; ++i) {
    ASSERT_EQ(::pwrite(i % 2 ? fd2 : fd1, "x", 1, i), 1);
  }
  ::close(fd1);
  ::close(fd2);
  // Must come before the waits, since the reader cannot reach the overflow while the first
  // callback is blocked.
  held.unlock();
  EXPECT_TRUE(a.wait_for_fault(WatchFault::overflow));
  EXPECT_TRUE(b.wait_for_fault(WatchFault::overflow));
}

TEST(InotifyWatcher, AWatchedFolderDeletedOrMovedIsLost) {
  // Runs once deleting the watched folder and once renaming it away; both must end in the same
  // fault.
  for (bool move : {false, true}) {
    fs::path dir = testing::test_root() / (move ? "moved" : "deleted");
    fs::create_directories(dir / "sub");
    Collector c;
    auto w = make_system_directory_watchers()->create(c.callback(), 500ms, "qm-watch-test");
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->watch(dir, true));
    // A sub-folder going is an ordinary removal.
    fs::remove(dir / "sub");
    EXPECT_TRUE(c.wait_for(ChangeKind::remove, dir / "sub"));
    if (move) fs::rename(dir, testing::test_root() / "elsewhere");
    else fs::remove_all(dir);
    EXPECT_TRUE(c.wait_for_fault(WatchFault::lost)) << move;
    std::lock_guard lock(c.m);
    int losses = 0;
    for (auto& n : c.notices) {
      if (n.fault != WatchFault::lost) continue;
      ++losses;
      EXPECT_EQ(n.folder, dir);
    }
    // The kernel can send several events for one vanished folder, but the owner must hear of the
    // loss just once.
    EXPECT_EQ(losses, 1);
    EXPECT_FALSE((*w)->is_live(dir));
  }
}

TEST(InotifyWatcher, AFolderMovedWithinATreeIsFollowedUnderItsNewName) {
  fs::path dir = testing::test_root() / "tree";
  fs::create_directories(dir / "a" / "deep");
  Collector c;
  auto w = make_system_directory_watchers()->create(c.callback(), 500ms, "qm-watch-test");
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->watch(dir, true));
  // An inotify watch follows the folder itself, not its path, so the watch on "deep" survives the
  // rename and the path recorded for it has to change from a/deep to b/deep.
  fs::rename(dir / "a", dir / "b");
  ASSERT_TRUE(c.wait_for(ChangeKind::rename_to, dir / "b"));
  testing::write_file(dir / "b" / "deep" / "x", "1");
  EXPECT_TRUE(c.wait_for(ChangeKind::close_write, dir / "b" / "deep" / "x"));
  EXPECT_FALSE(c.seen(ChangeKind::close_write, dir / "a" / "deep" / "x"));
}

TEST(InotifyWatcher, WatchingAMissingFolderFails) {
  Collector c;
  auto w = make_system_directory_watchers()->create(c.callback(), 500ms, "qm-watch-test");
  ASSERT_TRUE(w);
  // Creating the watcher succeeds; it is the watch call that reports the missing folder.
  EXPECT_FALSE((*w)->watch(testing::test_root() / "nope", false));
}

}  // namespace
}  // namespace quillmoth::platform
