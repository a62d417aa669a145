// A normal user whose inotify instances other programs took: the inbox starts all the
// same, a hook event is stored, the log says so once and the settings' line is there.
// The kernel counts instances per user, so both the holder and the run are `nobody`.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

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
#include "tasks/event_collector.h"
#include "tasks/tasks.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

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
  testing::give_to_nobody(testing::test_root());
  testing::InstanceHolder holder;
  ASSERT_GE(holder.taken(), 0) << "the holder could not start";
  EXPECT_EQ(testing::run_as_nobody(inbox_scenario), "");
}

}  // namespace
}  // namespace quillmoth
