// A normal user whose inotify instances other programs took: the inbox starts all the
// same, a hook event is stored, the log says so once and the settings' line is there.
// The kernel counts instances per user, so both the holder and the run are `nobody`.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "app/app_commands.h"
#include "base/timestamps.h"
#include "base/util/log.h"
#include "platform/directory_watcher.h"
#include "platform/known_folders.h"
#include "recording_event_sink.h"
#include "requirements.h"
#include "seams/app_folder.h"
#include "settings/settings_store.h"
#include "store/task_store.h"
#include "tasks/event_collector.h"
#include "tasks/tasks.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// In a child: from root to `nobody` for good; false when the system refuses.
bool become_nobody() {
  return ::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
         ::setresuid(kNobody, kNobody, kNobody) == 0;
}

int max_user_instances() {
  std::ifstream in("/proc/sys/fs/inotify/max_user_instances");
  int n = 128;
  in >> n;
  return n;
}

// A process of `nobody` holding every inotify instance the user may have; it reports how
// many it took (0 when another holder has them all) and waits to be killed.
struct InstanceHolder {
  pid_t pid = -1;
  int taken = -1;

  InstanceHolder() {
    int report[2];
    if (::pipe(report) != 0) return;
    const int limit = max_user_instances();
    pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      // Enough descriptors for all of them, raised while still root.
      rlimit fds{static_cast<rlim_t>(limit) + 64, static_cast<rlim_t>(limit) + 64};
      ::setrlimit(RLIMIT_NOFILE, &fds);
      if (!become_nobody()) ::_exit(2);
      int n = 0;
      while (::inotify_init1(IN_CLOEXEC) >= 0) ++n;
      (void)!::write(report[1], &n, sizeof n);
      ::pause();
      ::_exit(0);
    }
    ::close(report[1]);
    if (pid > 0 && ::read(report[0], &taken, sizeof taken) != sizeof taken) taken = -1;
    ::close(report[0]);
  }
  ~InstanceHolder() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// Runs `body` in a child as `nobody`; gives "" when it passed, else what failed.
std::string run_as_nobody(const std::function<std::string()>& body) {
  int report[2];
  if (::pipe(report) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    std::string failure = become_nobody() ? body() : "could not become nobody";
    (void)!::write(report[1], failure.data(), failure.size());
    ::_exit(failure.empty() ? 0 : 1);
  }
  ::close(report[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (text.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) text = "the child ended badly";
  return text;
}

std::string inbox_scenario() {
  if (int fd = ::inotify_init1(IN_CLOEXEC); fd >= 0) return "an inotify instance was still free";
  if (errno != EMFILE) return fmt::format("inotify_init1 failed with errno {}, not EMFILE", errno);
  std::vector<std::string> logged;
  std::mutex log_mutex;
  log::set_sink([&](const log::Record& r) {
    std::lock_guard lock(log_mutex);
    logged.push_back(r.message);
  });
  auto folders = platform::make_system_known_folders();
  const fs::path cache = default_app_data_dir(*folders);
  if (!ensure_app_directories(*folders, cache)) return "no app directories";
  auto store = open_task_store(cache / "tasks.sqlite");
  if (!store) return "no store: " + store.error();
  RecordingEventSink events;
  SettingsState settings{*folders};
  InboxContext context{*folders, cache, settings, std::make_shared<CollectorState>(std::move(*store)), events};
  auto watchers = platform::make_system_directory_watchers();
  // A second user of the factory, as the monitors are: still one line in the log.
  auto other = watchers->create([](ChangeNotice) {}, std::chrono::milliseconds(0), "qm-watch-other");
  if (!other || !(*other)->watch(cache, false)) return "a second watcher failed";
  if ((*other)->is_live(cache)) return "a watch claims to be live without an instance";

  InboxWatcher inbox(context);
  if (auto st = start_inbox_watcher(inbox, *watchers); !st) return "the inbox did not start: " + st.error();
  // As the bridge writes an event: a temporary file renamed into place.
  const fs::path tmp = cache / "inbox" / "e1.json.tmp";
  testing::write_file(tmp, fmt::format(R"({{"eventId":"e1","taskId":"t1","occurredAt":"{}","type":"task.completed","source":"codex","title":"T"}})",
                                       now_rfc3339_ms()));
  fs::rename(tmp, cache / "inbox" / "e1.json");
  auto stored = [&] {
    return context.store->with_store([](TaskStore& s) {
      auto st = s.db().prepare("SELECT COUNT(*) FROM events");
      (void)st->step();
      return *st->integer(0);
    });
  };
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (stored() < 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  if (stored() != 1) return "the hook event was not stored within 5 s";
  inbox.stop();

  OrderedJson line = file_watching_json(*watchers);
  if (line["live"].get<bool>() || !line["notice"].is_string() ||
      line["notice"].get<std::string>().find("Too many open files") == std::string::npos) {
    return "the settings' line: " + line.dump();
  }
  std::lock_guard lock(log_mutex);
  if (std::count(logged.begin(), logged.end(), "file watching fell back to periodic scans") != 1) {
    return fmt::format("the fallback was logged {} times",
                       std::count(logged.begin(), logged.end(), "file watching fell back to periodic scans"));
  }
  return "";
}

TEST(ScarceInotify, TheInboxStoresAHookEventWhenTheUsersInstancesAreTaken) {
  if (::geteuid() != 0) {
    if (testing::ci_run()) FAIL() << "needs root, to run as nobody (CI runs as root)";
    GTEST_SKIP() << "needs root, to run as nobody";
  }
  // The test's folders become nobody's, so that its HOME and cache can be written.
  for (const auto& e : fs::recursive_directory_iterator(testing::test_root())) {
    ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
  }
  ASSERT_EQ(::chown(testing::test_root().c_str(), kNobody, kNobody), 0);
  InstanceHolder holder;
  ASSERT_GE(holder.taken, 0) << "the holder could not start";
  EXPECT_EQ(run_as_nobody(inbox_scenario), "");
}

}  // namespace
}  // namespace quillmoth
