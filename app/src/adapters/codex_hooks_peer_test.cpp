// The real Codex CLI, run offline against a stand-in of the Responses API, with the hooks
// the installer writes and the real bridge: every session in a row hands its Stop to the
// bridge before `codex exec` exits (an asynchronous Stop entry is ended with the process
// and its completion lost).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "adapters/adapter_installer.h"
#include "base/paths.h"
#include "codex_peer.h"
#include "codex_stand_in.h"
#include "platform/known_folders.h"
#include "test_env.h"

namespace quillmoth::adapters {
namespace {
namespace fs = std::filesystem;

// The event types of the inbox files the bridge wrote, by session id.
std::map<std::string, std::vector<std::string>> inbox_events(const fs::path& inbox) {
  std::map<std::string, std::vector<std::string>> seen;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(inbox, ec)) {
    if (entry.path().extension() != ".json") continue;
    auto doc = nlohmann::json::parse(testing::read_file(entry.path()), nullptr, false);
    if (!doc.is_object()) continue;
    seen[doc.value("session_id", std::string("?"))].push_back(doc.value("type", ""));
  }
  return seen;
}

TEST(CodexHooksPeer, EverySessionInARowDeliversItsStop) {
  const fs::path codex = testing::codex_peer_program();
  if (codex.empty()) GTEST_SKIP() << "the Codex CLI is not installed; scripts/setup.sh installs it";
  const fs::path built_bridge = testing::built_program("QUILLMOTH_BRIDGE_BIN");
  ASSERT_TRUE(fs::exists(built_bridge)) << "the bridge is built beside the tests";
  const fs::path resources = testing::test_root() / "resources";
  fs::create_directories(resources / "bin");
  fs::copy_file(built_bridge, resources / "bin" / "quillmoth-bridge");

  auto folders = platform::make_system_known_folders();
  auto installed = install_adapter_hooks(*folders, resources, TaskSource::codex);
  ASSERT_TRUE(installed) << installed.error();

  testing::CodexStandIn model;
  ASSERT_GT(model.port(), 0);
  const fs::path codex_home = testing::test_home() / ".codex";
  testing::write_file(codex_home / "config.toml", model.config_toml());
  const fs::path work = testing::test_root() / "work";
  fs::create_directories(work);

  constexpr int kSessions = 6;
  std::string outputs;
  for (int i = 0; i < kSessions; ++i) {
    const fs::path out = testing::test_root() / ("codex-out-" + std::to_string(i) + ".txt");
    const int status =
        std::system(testing::codex_exec_command(codex, work, testing::test_home(), codex_home, out).c_str());
    const std::string output = testing::read_file(out);
    EXPECT_EQ(status, 0) << output;
    outputs += output;
  }

  // Codex has exited: whatever its Stop hook was to write is written.
  const fs::path inbox = default_app_data_dir(*folders) / "inbox";
  auto seen = inbox_events(inbox);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSessions)) << outputs;
  for (const auto& [session, events] : seen) {
    EXPECT_EQ(std::ranges::count(events, "task.completed"), 1) << session;
    EXPECT_EQ(std::ranges::count(events, "task.started"), 1) << session;
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(inbox, ec))
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();  // no bridge was cut off mid-write
}

}  // namespace
}  // namespace quillmoth::adapters
