/*
 * Tests the folder watch in two ways: the path-to-agent mapping and the settling timer are driven
 * by hand with made-up times, then whole watches run over the system's directory watcher. The
 * hand-driven tests never call start, so on_notice and hand_on_due run on the test's own thread.
 * The live tests settle in 0 ms and collect agents through Handed, which the watch's thread fills
 * while the test waits. Each later folder is made only after the agent before it came through,
 * which keeps the order of the collected list fixed.
 */
#include "adapters/agent_folder_watch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "test_env.h"

namespace quillmoth::adapters {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AgentFolderWatch, FoldersNameTheirAgents) {
  const fs::path home = testing::test_home();
  const AgentFolders where{home, home / ".codex"};
  // ".gemini" has to be on disk but still empty here: the mapping looks inside it for
  // Antigravity's folder, and the table expects gemini_cli alone. The test makes none of the
  // table's other folders, so those paths are judged by their names and place.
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
  for (const auto& c : cases) EXPECT_EQ(agents_of_folder(where, c.path), c.agents) << c.path;
  // CODEX_HOME moves Codex's folder; ".codex" in the home folder is then nobody's.
  const AgentFolders moved{home, home / "tools" / "codex-home"};
  EXPECT_EQ(agents_of_folder(moved, home / "tools" / "codex-home"), std::vector<TaskSource>{TaskSource::codex});
  EXPECT_EQ(agents_of_folder(moved, home / ".codex"), std::vector<TaskSource>{});
  // A ".gemini" that already holds Antigravity's folder when it is seen brings both.
  fs::create_directories(home / ".gemini" / "config");
  EXPECT_EQ(agents_of_folder(where, home / ".gemini"),
            (std::vector<TaskSource>{TaskSource::gemini_cli, TaskSource::antigravity}));
}

TEST(AgentFolderWatch, AnAgentIsHandedOnOnceItsFolderSettled) {
  const fs::path home = testing::test_home();
  std::vector<TaskSource> handed;
  AgentFolderWatch watch({home, home / ".codex"}, [&](TaskSource s) { handed.push_back(s); }, 5s);
  fs::create_directories(home / ".cursor");
  // A regular file under an agent's folder name: its create notice below must schedule nothing.
  testing::write_file(home / ".codex", "a file, not a folder");
  const auto t0 = AgentFolderWatch::Clock::now();
  using platform::ChangeKind;
  watch.on_notice({ChangeKind::create, {home / ".cursor"}, std::nullopt}, t0);
  watch.on_notice({ChangeKind::create, {home / ".codex"}, std::nullopt}, t0);
  // ".cursor" is still on disk, and a removal notice must not cancel the wait that its creation
  // began.
  watch.on_notice({ChangeKind::remove, {home / ".cursor"}, std::nullopt}, t0);
  // At 4 s the 5 s wait is not over, so nothing is handed on and the answer is the due time, t0 +
  // 5 s.
  EXPECT_EQ(watch.hand_on_due(t0 + 4s), t0 + 5s);
  EXPECT_TRUE(handed.empty());
  // Another change in the folder's first seconds starts the wait again.
  watch.on_notice({ChangeKind::rename_to, {home / ".cursor"}, std::nullopt}, t0 + 3s);
  // The rename at 3 s moved the due time to 3 + 5 = 8 s, so at 6 s, past the first due time, the
  // agent is still held back.
  EXPECT_EQ(watch.hand_on_due(t0 + 6s), t0 + 8s);
  // A due time equal to `now` counts as over; with the last agent handed on there is no next time.
  EXPECT_EQ(watch.hand_on_due(t0 + 8s), std::nullopt);
  // One entry only: the second notice moved the waiting agent instead of adding another, and the
  // ".codex" file brought nothing.
  EXPECT_EQ(handed, std::vector<TaskSource>{TaskSource::cursor});
}

// The agents handed on by a running watch, as they come.
class Handed {
 public:
  // The callback keeps a pointer to this object, so a Handed must outlive its watch. The tests
  // declare it first; the watch is then destroyed before it and stops its thread.
  AgentFolderWatch::Appeared sink() {
    return [this](TaskSource s) {
      std::lock_guard lock(mutex_);
      handed_.push_back(s);
      changed_.notify_all();
    };
  }
  // Waits until `source` was handed on; the list so far.
  std::vector<TaskSource> wait_for(TaskSource source) {
    std::unique_lock lock(mutex_);
    // The condition is checked before the first wait, so an agent that came earlier is not missed.
    // After 20 s the wait gives up and the list is returned as it stands, for the caller's
    // comparison to fail.
    changed_.wait_for(lock, 20s, [&] { return std::ranges::count(handed_, source) > 0; });
    return handed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<TaskSource> handed_;
};

TEST(AgentFolderWatch, SeesFoldersMadeWhileItRunsAndAtItsStart) {
  const fs::path home = testing::test_home();
  // Made after the start-up binding looked, before the watch began.
  fs::create_directories(home / ".cursor");
  Handed handed;
  AgentFolderWatch watch({home, home / ".codex"}, handed.sink(), 0ms);
  auto watchers = platform::make_system_directory_watchers();
  ASSERT_TRUE(watch.start(*watchers));
  EXPECT_EQ(handed.wait_for(TaskSource::cursor), std::vector<TaskSource>{TaskSource::cursor});
  // Two levels made in one call: the watch is not recursive, so it is ".zcode" appearing in the
  // home folder that counts.
  fs::create_directories(home / ".zcode" / "cli");
  EXPECT_EQ(handed.wait_for(TaskSource::zcode), (std::vector<TaskSource>{TaskSource::cursor, TaskSource::zcode}));
  // A ".gemini" made after the start is watched in turn: Antigravity made in it later is seen.
  fs::create_directories(home / ".gemini");
  // Waiting here before "config" is made lets ".gemini" be noticed without Antigravity's folder in
  // it, so the next step depends on the watch placed inside ".gemini".
  EXPECT_EQ(handed.wait_for(TaskSource::gemini_cli).back(), TaskSource::gemini_cli);
  fs::create_directories(home / ".gemini" / "config");
  EXPECT_EQ(handed.wait_for(TaskSource::antigravity).back(), TaskSource::antigravity);
}

TEST(AgentFolderWatch, SeesCodexWhereCodexHomePutsIt) {
  const fs::path home = testing::test_home();
  // "tools" must exist before start, because it is the folder watched for Codex; the watch on the
  // home folder does not see what is made inside it.
  fs::create_directories(home / "tools");
  Handed handed;
  AgentFolderWatch watch({home, home / "tools" / "codex-home"}, handed.sink(), 0ms);
  auto watchers = platform::make_system_directory_watchers();
  ASSERT_TRUE(watch.start(*watchers));
  fs::create_directories(home / "tools" / "codex-home");
  EXPECT_EQ(handed.wait_for(TaskSource::codex), std::vector<TaskSource>{TaskSource::codex});
}

}  // namespace
}  // namespace quillmoth::adapters
