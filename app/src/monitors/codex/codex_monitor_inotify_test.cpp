// The monitor over real folders with the system's inotify watcher: rollouts that Codex
// creates while it runs, in date folders that did not exist when the watch began.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "monitors/codex/codex_monitor.h"
#include "codex_test_fixture.h"
#include "fake/known_folders_fake.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CodexHomeFixture;
using testing::event_line;
using testing::RecordingStore;
using testing::session_meta_line;
using testing::tool_output_line;

constexpr const char* kSessionA = "a1111111-1111-4111-8111-111111111111";
constexpr const char* kSessionB = "b2222222-2222-4222-8222-222222222222";

template <class F>
bool eventually_seen(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

TEST(CodexMonitorInotify, RolloutsInNewDateFoldersAreReadFromTheirFirstLine) {
  CodexHomeFixture home;
  fs::create_directories(home.root() / "archived_sessions");
  RecordingStore store;
  platform::FakeKnownFolders folders;
  folders.vars["CODEX_HOME"] = home.root().string();
  auto system_watchers = platform::make_system_directory_watchers();
  auto started = start_codex_monitor(folders, *system_watchers, store.services());
  ASSERT_TRUE(started && *started) << (started ? "no monitor" : started.error());

  // Codex makes the year, month and day folders and writes the first lines at once.
  fs::path a = home.rollout_path(kSessionA, "2026/12/16");
  const auto s = [](int n) { return "2026-12-16T08:00:0" + std::to_string(n) + ".000Z"; };
  CodexHomeFixture::append(a, session_meta_line(kSessionA, "/work/shop") + event_line(s(1), "task_started", "t1"));
  ASSERT_TRUE(eventually_seen([&] { return store.event_ids(kSessionA).size() == 1; }));
  EXPECT_EQ(store.task(kSessionA)->status, TaskStatus::running);

  // Appended lines follow, one notice at a time.
  CodexHomeFixture::append(a, tool_output_line(s(2)));
  CodexHomeFixture::append(a, event_line(s(3), "task_complete"));
  ASSERT_TRUE(eventually_seen([&] { return store.event_ids(kSessionA).size() == 3; }));
  EXPECT_EQ(store.task(kSessionA)->status, TaskStatus::completed);

  // A file moved into the archive under a new day folder is read too (its events are
  // already known for kSessionA; kSessionB is new).
  fs::path b = home.rollout_path(kSessionB, "2026/12/17", "archived_sessions");
  fs::path staged = home.root() / "staged.jsonl";
  CodexHomeFixture::append(staged, session_meta_line(kSessionB, "/work/b") + event_line(s(4), "task_started", "t1"));
  fs::create_directories(b.parent_path());
  fs::rename(staged, b);
  ASSERT_TRUE(eventually_seen([&] { return store.event_ids(kSessionB).size() == 1; }));
  EXPECT_EQ(store.event_ids(kSessionA).size(), 3u);
  (*started)->stop();
}

// A new machine: the monitor starts before Codex has made its home, and Codex then makes
// the home, the sessions folder and a rollout at once (faster than a watch can be added
// on each level). Every session becomes one task, completed.
TEST(CodexMonitorInotify, AHomeMadeAfterTheStartIsTakenUp) {
  const fs::path home = quillmoth::testing::test_root() / "user" / ".codex";
  fs::create_directories(home.parent_path());
  RecordingStore store;
  platform::FakeKnownFolders folders;
  folders.vars["CODEX_HOME"] = home.string();
  auto system_watchers = platform::make_system_directory_watchers();
  auto started = start_codex_monitor(folders, *system_watchers, store.services());
  ASSERT_TRUE(started && *started) << (started ? "no monitor" : started.error());

  const auto s = [](int n) { return "2026-12-16T08:00:0" + std::to_string(n) + ".000Z"; };
  const auto rollout = [&](const std::string& id, const std::string& folder) {
    return home / folder / "2026/12/16" / ("rollout-2026-12-16T08-00-00-" + id + ".jsonl");
  };
  CodexHomeFixture::append(rollout(kSessionA, "sessions"), session_meta_line(kSessionA, "/work/a") + event_line(s(1), "task_started", "t1") +
                                                        event_line(s(2), "task_complete"));
  ASSERT_TRUE(eventually_seen([&] { return store.event_ids(kSessionA).size() == 2; }));
  // A second session in the folder now watched, and the archive made later still.
  CodexHomeFixture::append(rollout(kSessionB, "sessions"), session_meta_line(kSessionB, "/work/b") + event_line(s(3), "task_started", "t1"));
  CodexHomeFixture::append(rollout(kSessionB, "sessions"), event_line(s(4), "task_complete"));
  ASSERT_TRUE(eventually_seen([&] { return store.event_ids(kSessionB).size() == 2; }));
  const std::string kC = "c3333333-3333-4333-8333-333333333333";
  CodexHomeFixture::append(rollout(kC, "archived_sessions"),
                           session_meta_line(kC, "/work/c") + event_line(s(5), "task_started", "t1") +
                               event_line(s(6), "task_complete"));
  ASSERT_TRUE(eventually_seen([&] { return store.event_ids(kC).size() == 2; }));

  auto tasks = store.tasks();
  ASSERT_EQ(tasks.size(), 3u);
  for (const auto& task : tasks) EXPECT_EQ(task.status, TaskStatus::completed) << task.id;
  (*started)->stop();
}

}  // namespace
}  // namespace quillmoth::monitors
