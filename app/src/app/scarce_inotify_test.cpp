// A normal user whose inotify instances other programs took: the inbox starts all the
// same, a hook event is stored, the log says so once and the settings' line is there.
// The kernel counts instances per user, so both the holder and the run are one user, this test process's own.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "app/app_commands.h"
#include "base/timestamps.h"
#include "base/util/log.h"
#include "platform/directory_watcher.h"
#include "platform/known_folders.h"
#include "recording_event_sink.h"
#include "requirements.h"
#include "scarce_inotify.h"
#include "seams/app_folder.h"
#include "settings/settings_store.h"
#include "store/task_store.h"
#include "tasks/inbox_drain.h"
#include "tasks/tasks.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns an empty string on success and otherwise the reason, which the test compares with "" so
// that a failure prints its own explanation. The steps build on each other: prove that no instance
// is free, install the log sink, open the store, start the watchers, bring in one event, then
// check the store, the settings' line and the log.
std::string inbox_scenario() {
  // A successful call here would mean the fallback is never exercised and the rest proves nothing,
  // so the scenario ends at once.
  if (int fd = ::inotify_init1(IN_CLOEXEC); fd >= 0) return "an inotify instance was still free";
  // errno still belongs to the failed call above; a call put in between could overwrite it.
  if (errno != EMFILE) return fmt::format("inotify_init1 failed with errno {}, not EMFILE", errno);
  std::vector<std::string> logged;
  std::mutex log_mutex;
  // Installed before the watcher factory exists, so a fallback logged at the first create or watch
  // is counted too. Records can come from several threads, hence the mutex.
  log::set_sink([&](const log::Record& r) {
    std::lock_guard lock(log_mutex);
    logged.push_back(r.message);
  });
  auto folders = platform::make_system_known_folders();
  const fs::path cache = default_app_data_dir(*folders);
  if (!ensure_app_directories(*folders, cache)) return "no app directories";
  auto store = open_task_store(cache / "tasks.sqlite");
  if (!store) return "no store: " + store.error().text();
  RecordingEventSink events;
  SettingsState settings{*folders};
  InboxContext context{*folders, cache, settings, std::make_shared<CollectorState>(std::move(*store)), events};
  auto watchers = platform::make_system_directory_watchers();
  // A second user of the factory, as the monitors are: still one line in the log.
  auto other = watchers->create([](ChangeNotice) {}, std::chrono::milliseconds(0), "qm-watch-other");
  if (!other || !(*other)->watch(cache, false)) return "a second watcher failed";
  // A watch that succeeds is not necessarily live: watch() accepts the folder although scans serve
  // it, and is_live() tells the two apart.
  if ((*other)->is_live(cache)) return "a watch claims to be live without an instance";

  InboxWatcher inbox(context);
  if (auto st = start_inbox_watcher(inbox, *watchers); !st) return "the inbox did not start: " + st.error().text();
  // As the bridge writes an event: a temporary file renamed into place.
  const fs::path tmp = cache / "inbox" / "e1.json.tmp";
  testing::write_file(tmp, fmt::format(R"({{"eventId":"e1","taskId":"t1","occurredAt":"{}","type":"task.completed","source":"codex","title":"T"}})",
                                       now_rfc3339_ms()));
  fs::rename(tmp, cache / "inbox" / "e1.json");
  // Counts through the store the inbox itself writes to, under with_store. COUNT(*) gives one row
  // even for an empty table, so the value can be read without looking at the step's result.
  auto stored = [&] {
    return context.store->with_store([](TaskStore& s) {
      auto st = s.db().prepare("SELECT COUNT(*) FROM events");
      (void)st->step();
      return *st->integer(0);
    });
  };
  // The loop ends at the first stored event or after 5 s, and the exact comparison then decides: 0
  // means the event never arrived, 2 that it was stored twice.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (stored() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (stored() != 1) return "the hook event was not stored within 5 s";
  inbox.stop();

  // The notice has to carry the system's text for EMFILE. is_string() is tested first because
  // get<std::string>() throws on a null notice.
  OrderedJson line = file_watching_json(*watchers);
  if (line["live"].get<bool>() || !line["notice"].is_string() ||
      line["notice"].get<std::string>().find("Too many open files") == std::string::npos) {
    return "the settings' line: " + line.dump();
  }
  std::lock_guard lock(log_mutex);
  // Two watchers, the extra one and the inbox's, met the same shortage: a count of 2 would mean
  // one line per watcher, 0 a silent fallback.
  if (std::count(logged.begin(), logged.end(), "file watching fell back to periodic scans") != 1) {
    return fmt::format("the fallback was logged {} times",
                       std::count(logged.begin(), logged.end(), "file watching fell back to periodic scans"));
  }
  return "";
}

// With one instance and one watch left to the user: the second folder, and a tree whose
// new sub-folder meets the limit, are scanned instead; the tree's owner is told.
std::string watch_limit_scenario(const fs::path& dir) {
  // These three are declared before the factory and the watcher, so they are destroyed after them;
  // the callback holds references to them.
  std::mutex m;
  std::condition_variable cv;
  std::vector<ChangeNotice> got;
  // Searches all notices so far before it waits, so one that came before the call is not missed.
  // For the same reason an old match satisfies a later wait: each step needs a path of its own.
  auto seen = [&](const std::function<bool(const ChangeNotice&)>& pred) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 3s, [&] { return std::any_of(got.begin(), got.end(), pred); });
  };
  // The kind is compared first, so at(0), which throws on an empty list, is reached only for
  // close_write notices.
  auto written = [&](const fs::path& p) {
    return seen([&](const ChangeNotice& n) { return n.kind == ChangeKind::close_write && n.paths.at(0) == p; });
  };
  auto watchers = platform::make_system_directory_watchers();
  auto w = watchers->create(
      [&](ChangeNotice n) {
        std::lock_guard lock(m);
        got.push_back(std::move(n));
        cv.notify_all();
      },
      std::chrono::milliseconds(100), "qm-watch-limit");
  if (!w) return "no watcher: " + w.error().text();
  fs::create_directories(dir / "tree");
  fs::create_directories(dir / "flat");
  // The tree must be watched before the flat folder: it is still without sub-folders and takes the
  // single watch left, which pushes the flat one over the limit.
  if (!(*w)->watch(dir / "tree", true) || !(*w)->is_live(dir / "tree")) return "the tree did not get the last watch";
  if (watchers->fallback()) return "a fallback before the limit was met";
  if (!(*w)->watch(dir / "flat", false)) return "the folder past the limit could not be watched";
  if ((*w)->is_live(dir / "flat")) return "the folder past the limit claims a live watch";
  testing::write_file(dir / "flat" / "a", "1");
  if (!written(dir / "flat" / "a")) return "the scanned folder's file was not seen";

  // The recursive watch needs one more kernel watch for this folder and there is none. The notice
  // names the watched root, not the new sub-folder.
  fs::create_directories(dir / "tree" / "sub");
  if (!seen([&](const ChangeNotice& n) { return n.fault == WatchFault::polling && n.folder == dir / "tree"; })) {
    return "the tree's owner was not told its watch turned to scans";
  }
  // Asked only after the polling notice, since the change to scans happens while this thread
  // waits.
  if ((*w)->is_live(dir / "tree")) return "the tree still claims a live watch";
  testing::write_file(dir / "tree" / "sub" / "b", "2");
  if (!written(dir / "tree" / "sub" / "b")) return "the new sub-folder's file was not seen";
  auto why = watchers->fallback();
  if (!why || why->find("watch limit") == std::string::npos) return "the fallback's reason: " + why.value_or("none");
  return "";
}

// Two watchers of one folder without an instance: one scan on the factory's scan thread
// serves both, and the end of one leaves the other's notices coming.
std::string shared_scan_scenario(const fs::path& dir) {
  if (int fd = ::inotify_init1(IN_CLOEXEC); fd >= 0) return "an inotify instance was still free";
  // Keeps the name of the delivering thread beside each path, so the scenario can tell who ran the
  // callback.
  struct Heard {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::pair<fs::path, std::string>> got;  // path, thread
    bool saw(const fs::path& p) {
      std::unique_lock lock(m);
      return cv.wait_for(lock, 3s, [&] {
        return std::any_of(got.begin(), got.end(), [&](const auto& g) { return g.first == p; });
      });
    }
  };
  // The callback keeps a reference to its Heard, so that object must outlive the watcher; below,
  // both are declared before a and b.
  auto hear = [](Heard& h) {
    return [&h](ChangeNotice n) {
      if (n.error || n.kind != ChangeKind::create) return;
      // Linux thread names take at most 16 bytes with the terminator, so 32 suffice; zeroed, the
      // buffer reads as an empty name if the call fails.
      char name[32] = {};
      ::pthread_getname_np(::pthread_self(), name, sizeof name);
      std::lock_guard lock(h.m);
      h.got.emplace_back(n.paths.at(0), name);
      h.cv.notify_all();
    };
  };
  fs::create_directories(dir / "sessions");
  auto watchers = platform::make_system_directory_watchers();
  Heard first, second;
  auto a = watchers->create(hear(first), std::chrono::milliseconds(100), "qm-watch-a");
  auto b = watchers->create(hear(second), std::chrono::milliseconds(100), "qm-watch-b");
  if (!a || !b || !(*a)->watch(dir / "sessions", true) || !(*b)->watch(dir / "sessions", true)) return "no watch";
  testing::write_file(dir / "sessions" / "one.jsonl", "1");
  if (!first.saw(dir / "sessions" / "one.jsonl") || !second.saw(dir / "sessions" / "one.jsonl")) {
    return "a watcher missed the new file";
  }
  {
    // The scan may still deliver notices, so the list is read under its lock. It has an entry, as
    // saw() returned true.
    std::lock_guard lock(first.m);
    if (first.got.front().second != platform::kWatchScanThreadName) return "came on " + first.got.front().second;
  }
  // Counts this process's threads by name, including any named after a watcher: a scan per watcher
  // would give 2 or more instead of 1.
  int scan_threads = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == platform::kWatchScanThreadName || name == "qm-watch-a" || name == "qm-watch-b") ++scan_threads;
  }
  if (scan_threads != 1) return fmt::format("{} scan threads for two watchers", scan_threads);
  // Destroys the first watcher only; the shared scan must go on for the second.
  a->reset();
  testing::write_file(dir / "sessions" / "two.jsonl", "2");
  if (!second.saw(dir / "sessions" / "two.jsonl")) return "the other watcher went deaf with the first's end";
  return "";
}

// FAIL and GTEST_SKIP return from this helper only, not from the test that called it, so each
// caller checks the outcome and returns itself.
void need_root() {
  if (::geteuid() != 0) {
    if (testing::ci_run()) FAIL() << "needs root, to run as a user of its own (CI runs as root)";
    GTEST_SKIP() << "needs root, to run as a user of its own";
  }
}

TEST(ScarceInotify, FoldersPastTheWatchLimitAreScanned) {
  need_root();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  testing::give_to_test_user(testing::test_root());
  // The holder stays in scope until the scenario has returned, since the limits are met only while
  // it occupies the rest.
  testing::InstanceHolder holder(1, 1, testing::test_root() / "held");
  ASSERT_GE(holder.taken(), 0) << "the holder could not start";
  EXPECT_EQ(testing::run_as_test_user([] { return watch_limit_scenario(testing::test_root() / "watched"); }), "");
}

TEST(ScarceInotify, WatchersOfOneFolderShareItsScan) {
  need_root();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  testing::give_to_test_user(testing::test_root());
  // Made without arguments, unlike the watch-limit test's holder, to leave no instance; the
  // scenario checks that first.
  testing::InstanceHolder holder;
  ASSERT_GE(holder.taken(), 0) << "the holder could not start";
  EXPECT_EQ(testing::run_as_test_user([] { return shared_scan_scenario(testing::test_root() / "shared"); }), "");
}

TEST(ScarceInotify, TheInboxStoresAHookEventWhenTheUsersInstancesAreTaken) {
  need_root();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  // The test's folders become the test user's, so that its HOME and cache can be written.
  testing::give_to_test_user(testing::test_root());
  testing::InstanceHolder holder;
  ASSERT_GE(holder.taken(), 0) << "the holder could not start";
  EXPECT_EQ(testing::run_as_test_user(inbox_scenario), "");
}

}  // namespace
}  // namespace quillmoth
