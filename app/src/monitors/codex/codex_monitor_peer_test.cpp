// The real Codex CLI on a new machine: the monitor starts before Codex has made its home,
// Codex then runs sessions whose hooks it does not run (none are installed here), and
// every session becomes one completed task from its rollout alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "codex_peer.h"
#include "codex_stand_in.h"
#include "monitors/codex/codex_monitor.h"
#include "codex_test_fixture.h"
#include "fake/known_folders_fake.h"
#include "test_env.h"

namespace quillmoth::monitors {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CodexMonitorPeer, SessionsOfAHomeMadeAfterTheStartBecomeCompletedTasks) {
  const fs::path codex = quillmoth::testing::codex_peer_program();
  if (codex.empty()) GTEST_SKIP() << "the Codex CLI is not installed; scripts/setup.sh installs it";
  const fs::path home = quillmoth::testing::test_home();
  const fs::path codex_home = home / ".codex";
  // The start must find no Codex home, or it would watch the rollout folders directly and the way
  // through the nearest existing parent folder would go untested.
  ASSERT_FALSE(fs::exists(codex_home));

  testing::RecordingStore store;
  platform::FakeKnownFolders folders;
  folders.vars["CODEX_HOME"] = codex_home.string();
  auto watchers = platform::make_system_directory_watchers();
  auto started = start_codex_monitor(folders, *watchers, store.services());
  ASSERT_TRUE(started && *started) << (started ? "no monitor" : started.error());

  quillmoth::testing::CodexStandIn model;
  ASSERT_GT(model.port(), 0);
  // Stays after start_codex_monitor, since a home written earlier would already exist when the
  // watch begins.
  quillmoth::testing::write_file(codex_home / "config.toml", model.config_toml());
  const fs::path work = quillmoth::testing::test_root() / "work";
  fs::create_directories(work);
  constexpr int kSessions = 2;
  for (int i = 0; i < kSessions; ++i) {
    const fs::path out = quillmoth::testing::test_root() / ("codex-out-" + std::to_string(i) + ".txt");
    // std::system returns only when the command has ended, so the sessions run one after another;
    // a non-zero status prints that session's own output file.
    const int status =
        std::system(quillmoth::testing::codex_exec_command(codex, work, home, codex_home, out).c_str());
    ASSERT_EQ(status, 0) << quillmoth::testing::read_file(out);
  }

  // The size is compared first because all_of is true for an empty list, which would end the wait
  // before any task had arrived.
  auto all_completed = [&] {
    auto tasks = store.tasks();
    return tasks.size() == kSessions &&
           std::ranges::all_of(tasks, [](const TaskRecord& t) { return t.status == TaskStatus::completed; });
  };
  // The monitor applies rollouts on its own thread, so tasks may still be missing when the last
  // command returns. The wait is at most 1000 × 10 ms, about 10 s plus the checks; running out of
  // time is not reported here but by the assertions below.
  for (int i = 0; i < 1000 && !all_completed(); ++i) std::this_thread::sleep_for(10ms);
  auto tasks = store.tasks();
  ASSERT_EQ(tasks.size(), static_cast<std::size_t>(kSessions));
  for (const TaskRecord& task : tasks) {
    EXPECT_EQ(task.status, TaskStatus::completed) << task.id;
    EXPECT_EQ(task.source, TaskSource::codex);
  }
  (*started)->stop();
}

}  // namespace
}  // namespace quillmoth::monitors
