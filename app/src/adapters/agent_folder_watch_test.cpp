#include "adapters/agent_folder_watch.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "test_env.h"

namespace quillmoth::adapters {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AgentFolderWatch, FoldersNameTheirAgents) {
  const fs::path home = testing::test_home();
  fs::create_directories(home / ".gemini");
  struct Case {
    fs::path path;
    std::vector<TaskSource> agents;
  } cases[] = {
      {home / ".codex", {TaskSource::codex}},
      {home / ".cursor", {TaskSource::cursor}},
      {home / ".grok", {TaskSource::grok_cli}},
      {home / ".zcode", {TaskSource::zcode}},
      {home / ".gemini", {TaskSource::gemini_cli}},
      {home / ".gemini" / "config", {TaskSource::antigravity}},
      {home / ".gemini" / "antigravity", {TaskSource::antigravity}},
      {home / ".cache", {}},
      {home / ".codex" / "sessions", {}},
      {home / "work" / ".codex", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(agents_of_folder(home, c.path), c.agents) << c.path;
  // A ".gemini" that already holds Antigravity's folder when it is seen brings both.
  fs::create_directories(home / ".gemini" / "config");
  EXPECT_EQ(agents_of_folder(home, home / ".gemini"),
            (std::vector<TaskSource>{TaskSource::gemini_cli, TaskSource::antigravity}));
}

TEST(AgentFolderWatch, AnAgentIsHandedOnOnceItsFolderSettled) {
  const fs::path home = testing::test_home();
  std::vector<TaskSource> handed;
  AgentFolderWatch watch(home, [&](TaskSource s) { handed.push_back(s); }, 5s);
  fs::create_directories(home / ".cursor");
  testing::write_file(home / ".codex", "a file, not a folder");
  const auto t0 = AgentFolderWatch::Clock::now();
  using platform::ChangeKind;
  watch.on_notice({ChangeKind::create, {home / ".cursor"}, std::nullopt}, t0);
  watch.on_notice({ChangeKind::create, {home / ".codex"}, std::nullopt}, t0);
  watch.on_notice({ChangeKind::remove, {home / ".cursor"}, std::nullopt}, t0);
  EXPECT_EQ(watch.hand_on_due(t0 + 4s), t0 + 5s);
  EXPECT_TRUE(handed.empty());
  // Another change in the folder's first seconds starts the wait again.
  watch.on_notice({ChangeKind::rename_to, {home / ".cursor"}, std::nullopt}, t0 + 3s);
  EXPECT_EQ(watch.hand_on_due(t0 + 6s), t0 + 8s);
  EXPECT_EQ(watch.hand_on_due(t0 + 8s), std::nullopt);
  EXPECT_EQ(handed, std::vector<TaskSource>{TaskSource::cursor});
}

TEST(AgentFolderWatch, SeesAFolderMadeWhileItRuns) {
  const fs::path home = testing::test_home();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<TaskSource> handed;
  AgentFolderWatch watch(home, [&](TaskSource s) {
    std::lock_guard lock(mutex);
    handed.push_back(s);
    changed.notify_all();
  }, 0ms);
  auto watchers = platform::make_system_directory_watchers();
  ASSERT_TRUE(watch.start(*watchers));
  fs::create_directories(home / ".zcode" / "cli");
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 20s, [&] { return !handed.empty(); }));
  EXPECT_EQ(handed, std::vector<TaskSource>{TaskSource::zcode});
}

}  // namespace
}  // namespace quillmoth::adapters
