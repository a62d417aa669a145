// The WorkBuddy monitor on a real projects folder with the system's inotify watcher: a
// transcript in a project folder made after the start is followed from its first line,
// and its completion reaches the store once it has stood for the settle time.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "monitors/workbuddy/workbuddy_monitor.h"
#include "workbuddy_test_fixture.h"
#include "fake/known_folders_fake.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::RecordingStore;
using testing::WorkBuddyHome;

template <class F>
bool workbuddy_settled(F done, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

bool thread_named(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) return true;
  }
  return false;
}

TEST(WorkBuddyMonitorInotify, ANewTranscriptIsFollowedAndItsCompletionSettles) {
  WorkBuddyHome home;
  RecordingStore store;
  platform::FakeKnownFolders folders;
  folders.vars["WORKBUDDY_HOME"] = home.root().string();
  auto system = platform::make_system_directory_watchers();
  auto started = start_workbuddy_monitor(folders, *system, testing::workbuddy_services(store));
  ASSERT_TRUE(started && *started) << (started ? "no monitor" : started.error());
  // The thread names itself once it runs.
  EXPECT_TRUE(workbuddy_settled([] { return thread_named(std::string(kWorkBuddyMonitorThreadName)); }));

  fs::path t = home.transcript("new-project", testing::kSessionA);
  WorkBuddyHome::append(t, testing::wb_user("u1", "Fix the build") + testing::wb_call("f1"));
  ASSERT_TRUE(workbuddy_settled([&] { return store.event_ids("s-1").size() == 2; }));

  WorkBuddyHome::append(t, testing::wb_answer("a1", "completed"));
  auto written = std::chrono::steady_clock::now();
  ASSERT_TRUE(workbuddy_settled([&] { return store.task("s-1")->status == TaskStatus::completed; }));
  auto waited = std::chrono::steady_clock::now() - written;
  EXPECT_GE(waited, 1500ms);
  EXPECT_LT(waited, 3s);  // settle time, one receive deadline and slack for a loaded machine
  (*started)->stop();
  EXPECT_FALSE(thread_named(std::string(kWorkBuddyMonitorThreadName)));
}

TEST(WorkBuddyMonitorInotify, NoProjectsFolderNoThread) {
  RecordingStore store;
  platform::FakeKnownFolders folders;
  folders.vars["WORKBUDDY_HOME"] = (quillmoth::testing::test_root() / "none").string();
  auto system = platform::make_system_directory_watchers();
  auto started = start_workbuddy_monitor(folders, *system, testing::workbuddy_services(store));
  ASSERT_TRUE(started);
  EXPECT_FALSE(*started);
  EXPECT_FALSE(thread_named(std::string(kWorkBuddyMonitorThreadName)));
}

}  // namespace
}  // namespace quillmoth::monitors
