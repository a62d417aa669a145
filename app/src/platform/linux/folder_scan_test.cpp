#include "platform/linux/folder_scan.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "test_env.h"

namespace quillmoth::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string kind_name(ChangeKind k) {
  switch (k) {
    case ChangeKind::create: return "create";
    case ChangeKind::modify: return "modify";
    case ChangeKind::close_write: return "close_write";
    case ChangeKind::rename_from: return "rename_from";
    case ChangeKind::rename_to: return "rename_to";
    case ChangeKind::remove: return "remove";
    default: return "other";
  }
}

// "kind name" lines, paths relative to `root`.
std::vector<std::string> lines(const std::vector<ChangeNotice>& notices, const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& n : notices) out.push_back(kind_name(n.kind) + " " + n.paths.at(0).lexically_relative(root).string());
  return out;
}

void append(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::app) << bytes;
}

TEST(FolderScan, ComparedScansNameEachChange) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
    std::vector<std::string> first;   // the notices of the scan after the change
    std::vector<std::string> second;  // and of the next, with nothing changed
  };
  const std::vector<Case> cases = {
      {"create", [](const fs::path& d) { testing::write_file(d / "new", "1"); }, {"create new"}, {"close_write new"}},
      {"append", [](const fs::path& d) { append(d / "old", "more"); }, {"modify old"}, {"close_write old"}},
      {"rewrite, same size", [](const fs::path& d) {
         fs::last_write_time(d / "old", fs::last_write_time(d / "old") + 1s);
       }, {"modify old"}, {"close_write old"}},
      {"remove", [](const fs::path& d) { fs::remove(d / "old"); }, {"remove old"}, {}},
      {"rename", [](const fs::path& d) { fs::rename(d / "old", d / "renamed"); },
       {"rename_from old", "rename_to renamed"}, {}},
      {"replace by rename", [](const fs::path& d) {
         testing::write_file(d / "tmp", "other");
         fs::rename(d / "tmp", d / "old");
       }, {"create old"}, {"close_write old"}},
      {"new folder with a file, recursive", [](const fs::path& d) { testing::write_file(d / "sub" / "deep", "1"); },
       {"create sub", "create sub/deep"}, {"close_write sub/deep"}},
  };
  for (const auto& c : cases) {
    fs::path dir = testing::test_root() / "scan" / c.what;
    testing::write_file(dir / "old", "abc");
    std::set<fs::path> unsettled;
    FolderSnapshot before = scan_folder(dir, true);
    c.change(dir);
    FolderSnapshot after = scan_folder(dir, true);
    EXPECT_EQ(lines(compare_scans(before, after, unsettled), dir), c.first) << c.what;
    EXPECT_EQ(lines(compare_scans(after, scan_folder(dir, true), unsettled), dir), c.second) << c.what;
  }
}

TEST(FolderScan, NotRecursiveSeesOnlyTheFolderItself) {
  fs::path dir = testing::test_root() / "flat";
  fs::create_directories(dir / "sub");
  std::set<fs::path> unsettled;
  FolderSnapshot before = scan_folder(dir, false);
  testing::write_file(dir / "sub" / "deep", "1");
  testing::write_file(dir / "top", "1");
  EXPECT_EQ(lines(compare_scans(before, scan_folder(dir, false), unsettled), dir),
            (std::vector<std::string>{"create top"}));
}

TEST(FolderScan, ScannerReportsWithinAnIntervalOnItsOwnThreadAndLosesAGoneFolder) {
  fs::path dir = testing::test_root() / "scanned";
  fs::create_directories(dir);
  std::mutex m;
  std::condition_variable cv;
  std::vector<ChangeNotice> got;
  std::string thread;
  FolderScanner scanner(
      [&](ChangeNotice n) {
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        std::lock_guard lock(m);
        thread = name;
        got.push_back(std::move(n));
        cv.notify_all();
      },
      50ms, "qm-watch-test");
  EXPECT_FALSE(scanner.add(testing::test_root() / "missing", false));
  ASSERT_TRUE(scanner.add(dir, true));
  auto wait_for = [&](auto pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 2s, [&] {
      for (auto& n : got)
        if (pred(n)) return true;
      return false;
    });
  };
  testing::write_file(dir / "a.json", "{}");
  EXPECT_TRUE(wait_for([&](auto& n) { return n.kind == ChangeKind::close_write && n.paths[0] == dir / "a.json"; }));
  {
    std::lock_guard lock(m);
    EXPECT_EQ(thread, "qm-watch-test");
  }
  fs::remove_all(dir);
  EXPECT_TRUE(wait_for([&](auto& n) { return n.fault == WatchFault::lost && n.folder == dir; }));
  EXPECT_TRUE(wait_for([&](auto& n) { return n.kind == ChangeKind::remove && n.paths[0] == dir / "a.json"; }));
}

// What a scanner reports, as "kind path" lines (the path relative to `dir`), for a test to
// wait on under `m`.
struct SeenChanges {
  explicit SeenChanges(fs::path folder) : dir(std::move(folder)) {}
  FolderScanner::Deliver sink() {
    return [this](ChangeNotice n) {
      std::lock_guard lock(m);
      if (!n.error) got.push_back(kind_name(n.kind) + " " + n.paths[0].lexically_relative(dir).string());
      cv.notify_all();
    };
  }
  fs::path dir;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
};

// A tree left quiet long enough for its full scans to back off to the longest pause:
// what a cheap look at the folders' stamps must still catch within an interval or two
// (entries made, renamed or removed anywhere in it), and what only a full scan sees (a
// file appended to, its folder's stamp unchanged) within the longest pause.
TEST(FolderScan, AQuietTreeStillShowsNewFilesAndAppendsOnceItsFullScansBackOff) {
  fs::path dir = testing::test_root() / "quiet";
  fs::create_directories(dir / "2026" / "11" / "01");
  testing::write_file(dir / "2026" / "11" / "01" / "old.jsonl", "1\n");
  SeenChanges seen(dir);
  auto& m = seen.m;
  auto& cv = seen.cv;
  auto& got = seen.got;
  FolderScanner scanner(
      seen.sink(),
      20ms, "qm-watch-test", 300ms);
  ASSERT_TRUE(scanner.add(dir, true));
  auto seen_within = [&](const std::string& line, std::chrono::milliseconds limit) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, limit, [&] { return std::find(got.begin(), got.end(), line) != got.end(); });
  };
  const auto quiet = [] { std::this_thread::sleep_for(700ms); };
  struct Step {
    std::string what;
    std::function<void()> change;
    std::string expected;
  };
  const Step steps[] = {
      {"a new file deep down", [&] { testing::write_file(dir / "2026" / "11" / "01" / "new.jsonl", "1\n"); },
       "create 2026/11/01/new.jsonl"},
      {"a new day folder with a file", [&] {
         fs::create_directories(dir / "2026" / "11" / "02");
         testing::write_file(dir / "2026" / "11" / "02" / "day.jsonl", "1\n");
       }, "create 2026/11/02/day.jsonl"},
      {"an append to an old file", [&] { std::ofstream(dir / "2026" / "11" / "01" / "old.jsonl", std::ios::app) << "2\n"; },
       "modify 2026/11/01/old.jsonl"},
      {"a file renamed into place", [&] {
         testing::write_file(dir / "2026" / "11" / "01" / "r.tmp", "1\n");
         fs::rename(dir / "2026" / "11" / "01" / "r.tmp", dir / "2026" / "11" / "01" / "r.jsonl");
       }, "create 2026/11/01/r.jsonl"},
      {"a removal", [&] { fs::remove(dir / "2026" / "11" / "01" / "new.jsonl"); }, "remove 2026/11/01/new.jsonl"},
  };
  for (const Step& step : steps) {
    quiet();
    step.change();
    EXPECT_TRUE(seen_within(step.expected, 2s)) << step.what;
  }
  // Once written, a file is followed every interval until it settles.
  EXPECT_TRUE(seen_within("close_write 2026/11/01/old.jsonl", 2s));
}

// The times the thread named `name` of this process went to sleep so far; -1 when none has the name.
long voluntary_switches(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string n;
    std::getline(comm, n);
    if (n != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
    }
  }
  return -1;
}

// A folder where nothing happens is looked at less and less often (the thread wakes
// for each look), and a change in it is still seen within a few intervals and brings the
// looks back to one an interval.
TEST(FolderScan, AQuietFolderIsLookedAtLessOftenYetAChangeIsSeenSoon) {
  fs::path dir = testing::test_root() / "backoff";
  fs::create_directories(dir / "day");
  testing::write_file(dir / "day" / "a.jsonl", "1\n");
  // Stamps older than the clock's step, so that the first looks can trust them.
  const auto past = fs::file_time_type::clock::now() - 1h;
  for (const fs::path& p : {dir / "day" / "a.jsonl", dir / "day", dir}) fs::last_write_time(p, past);
  SeenChanges seen(dir);
  auto& m = seen.m;
  auto& cv = seen.cv;
  auto& got = seen.got;
  const std::string thread = "qm-scan-backoff";
  FolderScanner scanner(
      seen.sink(),
      20ms, thread, 300ms);
  ASSERT_TRUE(scanner.add(dir, true));
  std::this_thread::sleep_for(300ms);  // backed off by now
  const long before = voluntary_switches(thread);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(1s);
  // One look every 20 ms would be 50; backed off to one every 80 ms, about 12.
  EXPECT_LT(voluntary_switches(thread) - before, 25);
  testing::write_file(dir / "day" / "b.jsonl", "1\n");
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 500ms, [&] { return std::ranges::count(got, std::string("create day/b.jsonl")) == 1; }));
  EXPECT_TRUE(cv.wait_for(lock, 500ms, [&] { return std::ranges::count(got, std::string("close_write day/b.jsonl")) == 1; }));
}

// A quiet tree's old files are looked at by their age: one not written for days only at
// the look at every file, one not written for hours at each look at the old ones. An
// append to either is still seen, and the file written is followed as a recent one.
TEST(FolderScan, OldFilesAreLookedAtByTheirAgeYetNoAppendIsMissed) {
  fs::path dir = testing::test_root() / "aged";
  const fs::path hours = dir / "day" / "hours.jsonl";
  const fs::path days = dir / "day" / "days.jsonl";
  testing::write_file(hours, "1\n");
  testing::write_file(days, "1\n");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(hours, now - 3h);
  fs::last_write_time(days, now - 72h);
  // Folder stamps old enough to be trusted, so that no full scan sees the appends.
  for (const fs::path& p : {dir / "day", dir}) fs::last_write_time(p, now - 1h);
  SeenChanges seen(dir);
  auto& m = seen.m;
  auto& cv = seen.cv;
  auto& got = seen.got;
  FolderScanner scanner(
      seen.sink(),
      20ms, "qm-scan-aged", 100ms, OldFilePauses{.old = 300ms, .oldest = 4s});
  const auto added = std::chrono::steady_clock::now();
  ASSERT_TRUE(scanner.add(dir, true));
  auto count = [&](const std::string& line) { return std::ranges::count(got, line); };
  auto seen_until = [&](const std::string& line, std::chrono::steady_clock::time_point until, long times = 1) {
    std::unique_lock lock(m);
    return cv.wait_until(lock, until, [&] { return count(line) >= times; });
  };
  std::this_thread::sleep_for(200ms);
  append(days, "2\n");
  // Several looks at the old files pass, none at every file.
  EXPECT_FALSE(seen_until("modify day/days.jsonl", added + 2s));
  EXPECT_TRUE(seen_until("modify day/days.jsonl", added + 8s));
  EXPECT_TRUE(seen_until("close_write day/days.jsonl", std::chrono::steady_clock::now() + 2s));
  append(hours, "2\n");
  EXPECT_TRUE(seen_until("modify day/hours.jsonl", std::chrono::steady_clock::now() + 2s));
  EXPECT_TRUE(seen_until("close_write day/hours.jsonl", std::chrono::steady_clock::now() + 2s));
  // Written a moment ago, the file once days old is looked at with the recent ones.
  std::this_thread::sleep_for(300ms);
  append(days, "3\n");
  EXPECT_TRUE(seen_until("modify day/days.jsonl", std::chrono::steady_clock::now() + 1s, 2));
}

// Folders added at different moments fall into step: the thread wakes about once for
// the looks of several, not once for each, and a change in any is still seen soon.
TEST(FolderScan, FoldersFallIntoStepSoTheThreadWakesOnceForSeveral) {
  const fs::path dir = testing::test_root() / "step";
  const auto past = fs::file_time_type::clock::now() - 1h;
  std::vector<fs::path> folders;
  for (int i = 0; i < 6; ++i) {
    const fs::path f = dir / std::to_string(i);
    testing::write_file(f / "a.jsonl", "1\n");
    for (const fs::path& p : {f / "a.jsonl", f}) fs::last_write_time(p, past);
    folders.push_back(f);
  }
  SeenChanges seen(dir);
  auto& m = seen.m;
  auto& cv = seen.cv;
  auto& got = seen.got;
  const std::string thread = "qm-scan-step";
  FolderScanner scanner(
      seen.sink(),
      20ms, thread, 300ms);
  for (const fs::path& f : folders) {
    ASSERT_TRUE(scanner.add(f, true));
    std::this_thread::sleep_for(7ms);
  }
  std::this_thread::sleep_for(400ms);  // every folder backed off to a look every 80 ms
  const long before = voluntary_switches(thread);
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(1s);
  // Each folder on its own would wake it about 75 times.
  EXPECT_LT(voluntary_switches(thread) - before, 40);
  testing::write_file(folders[4] / "b.jsonl", "1\n");
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 500ms, [&] { return std::ranges::count(got, std::string("create 4/b.jsonl")) == 1; }));
}

// A second add() of a folder keeps its snapshot: a change made before it is still reported.
TEST(FolderScan, AddingAScannedFolderAgainLosesNoChange) {
  fs::path dir = testing::test_root() / "again";
  fs::create_directories(dir);
  std::mutex m;
  std::vector<std::string> got;
  std::condition_variable cv;
  FolderScanner scanner(
      [&](ChangeNotice n) {
        std::lock_guard lock(m);
        if (!n.error) got.push_back(kind_name(n.kind) + " " + n.paths[0].filename().string());
        cv.notify_all();
      },
      200ms, "qm-scan-again");
  ASSERT_TRUE(scanner.add(dir, true));
  testing::write_file(dir / "a.json", "{}");
  ASSERT_TRUE(scanner.add(dir, true, 20ms));  // a second watcher of it, in a hurry
  std::unique_lock lock(m);
  EXPECT_TRUE(cv.wait_for(lock, 2s, [&] { return std::ranges::count(got, std::string("create a.json")) == 1; }));
}

}  // namespace
}  // namespace quillmoth::platform
