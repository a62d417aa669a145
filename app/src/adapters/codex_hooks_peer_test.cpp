// The real Codex CLI, run offline against a stand-in of the Responses API, with the hooks
// the installer writes and the real bridge: every session in a row hands its Stop to the
// bridge before `codex exec` exits (an asynchronous Stop entry is ended with the process
// and its completion lost).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "adapters/adapter_installer.h"
#include "adapters/codex_hook_trust.h"
#include "adapters/hook_file.h"
#include "seams/app_folder.h"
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

// The bridge copy's folder opened to all after the hooks were written (the application
// folder itself still the user's): the bridge Codex runs writes nothing, and the session
// goes on as without hooks.
TEST(CodexHooksPeer, ABridgeInAFolderOthersCanWriteWritesNothingAndTheSessionGoesOn) {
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
  fs::permissions(installed_bridge_path(*folders).parent_path(), fs::perms::all);

  testing::CodexStandIn model;
  ASSERT_GT(model.port(), 0);
  const fs::path codex_home = testing::test_home() / ".codex";
  testing::write_file(codex_home / "config.toml", model.config_toml());
  const fs::path work = testing::test_root() / "work";
  fs::create_directories(work);
  const fs::path out = testing::test_root() / "codex-out.txt";
  const int status = std::system(testing::codex_exec_command(codex, work, testing::test_home(), codex_home, out).c_str());
  const std::string output = testing::read_file(out);
  EXPECT_EQ(status, 0) << output;
  EXPECT_TRUE(inbox_events(default_app_data_dir(*folders) / "inbox").empty()) << output;
}

// The hooks Codex's app server lists for `work` (its `hooks/list` request), each with the
// key it files trust under, its hash of the entry as it is and whether it is trusted.
nlohmann::json codex_listed_hooks(const fs::path& codex, const fs::path& codex_home, const fs::path& work) {
  int to_child[2];
  int from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return nullptr;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(to_child[0], 0);
    ::dup2(from_child[1], 1);
    ::close(to_child[1]);
    ::close(from_child[0]);
    if (::chdir(work.c_str()) != 0) ::_exit(127);
    ::setenv("CODEX_HOME", codex_home.c_str(), 1);
    ::setenv("RUST_LOG", "error", 1);
    ::unsetenv("OPENAI_API_KEY");
    ::execl(codex.c_str(), "codex", "app-server", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  const std::string requests =
      R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"quillmoth-test","version":"1"}}})"
      "\n"
      R"({"method":"initialized"})"
      "\n" +
      nlohmann::json{{"id", 2}, {"method", "hooks/list"}, {"params", {{"cwds", {work.string()}}}}}.dump() + "\n";
  EXPECT_EQ(::write(to_child[1], requests.data(), requests.size()), static_cast<ssize_t>(requests.size()));
  nlohmann::json hooks;
  std::string pending;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (hooks.is_null() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{from_child[0], POLLIN, 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::read(from_child[0], buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
      auto reply = nlohmann::json::parse(pending.substr(0, end), nullptr, false);
      pending.erase(0, end + 1);
      if (reply.is_object() && reply.value("id", 0) == 2) hooks = reply["result"]["data"][0]["hooks"];
    }
  }
  ::close(to_child[1]);
  ::close(from_child[0]);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return hooks;
}

// What Codex itself says of the entries the installer writes into `codex_home` (the Codex
// home the installer sees): where it files their trust and what it hashes must be what the
// settings view reads; an entry turned off in Codex reads as such.
void expect_codex_agrees(const fs::path& codex_home) {
  const fs::path codex = testing::codex_peer_program();
  const fs::path resources = testing::test_root() / "resources";
  testing::write_file(resources / "bin" / "quillmoth-bridge", "#!/bin/sh\nexit 0\n");
  auto folders = platform::make_system_known_folders();
  ASSERT_TRUE(install_adapter_hooks(*folders, resources, TaskSource::codex));
  const fs::path hooks_file = *adapter_config_path(*folders, TaskSource::codex);
  const fs::path work = testing::test_root() / "work";
  fs::create_directories(work);

  const nlohmann::json listed = codex_listed_hooks(codex, codex_home, work);
  ASSERT_TRUE(listed.is_array()) << listed;
  auto doc = read_hooks_config(hooks_file);
  ASSERT_TRUE(doc);
  std::string state;
  std::size_t ours = 0;
  for (const auto& [hook, list] : (*doc)["hooks"].items()) {
    for (std::size_t g = 0; g < list.size(); ++g) {
      const auto& handler = list[g]["hooks"][0];
      const std::string key = codex_hook_key(hooks_file, hook, g, 0);
      auto it = std::ranges::find_if(listed, [&](const nlohmann::json& h) { return h.value("key", "") == key; });
      ASSERT_NE(it, listed.end()) << key << " not in " << listed;
      EXPECT_EQ((*it)["currentHash"], codex_hook_hash(hook, list[g], handler)) << key;
      EXPECT_EQ((*it)["trustStatus"], "untrusted") << key;
      // What trusting it in Codex records.
      state += "[hooks.state." + nlohmann::json(key).dump() + "]\ntrusted_hash = " + (*it)["currentHash"].dump() + "\n";
      ++ours;
    }
  }
  EXPECT_EQ(ours, 3u);
  testing::write_file(codex_home / "config.toml", state);
  EXPECT_EQ(read_adapter_status(*folders, TaskSource::codex)->trust, "trusted");
  for (const auto& h : codex_listed_hooks(codex, codex_home, work)) EXPECT_EQ(h["trustStatus"], "trusted") << h;

  // Turned off in Codex (/hooks, Space): still trusted there, but not run.
  testing::write_file(codex_home / "config.toml", state + "enabled = false\n");
  auto off = read_adapter_status(*folders, TaskSource::codex);
  EXPECT_EQ(off->trust, "disabled");
  EXPECT_NE(off->message.find("按空格键重新打开"), std::string::npos) << off->message;
  std::size_t disabled = 0;
  for (const auto& h : codex_listed_hooks(codex, codex_home, work)) disabled += h["enabled"] == false;
  EXPECT_EQ(disabled, 1u);
}

TEST(CodexHooksPeer, TrustKeysAndHashesAreCodexsOwn) {
  if (testing::codex_peer_program().empty()) GTEST_SKIP() << "the Codex CLI is not installed; scripts/setup.sh installs it";
  expect_codex_agrees(testing::test_home() / ".codex");
}

// With CODEX_HOME set (here through a link, which Codex resolves), Codex reads its hooks
// and its trust there and nowhere else.
TEST(CodexHooksPeer, CodexHomeHoldsTheHooksAndTheirTrust) {
  if (testing::codex_peer_program().empty()) GTEST_SKIP() << "the Codex CLI is not installed; scripts/setup.sh installs it";
  const fs::path real = testing::test_root() / "codex-real";
  fs::create_directories(real);
  const fs::path link = testing::test_root() / "codex-link";
  fs::create_directory_symlink(real, link);
  ::setenv("CODEX_HOME", link.c_str(), 1);
  expect_codex_agrees(link);
  ::unsetenv("CODEX_HOME");
  EXPECT_TRUE(fs::exists(real / "hooks.json"));
  EXPECT_FALSE(fs::exists(testing::test_home() / ".codex"));
}

}  // namespace
}  // namespace quillmoth::adapters
