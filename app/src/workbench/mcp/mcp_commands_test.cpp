/*
 * Drives the MCP commands by name through the command harness and checks both the JSON replies and
 * the agent files left on disk. The fixture registers the commands over the harness's folders,
 * event sink and clock. The cases cover a save, switch and delete round trip, the CODEX_HOME
 * override, and the replies when the home folder is unknown.
 */
#include "workbench/mcp/mcp_commands.h"

#include <gtest/gtest.h>

#include "recording_event_sink.h"

#include "seams/app_handle.h"
#include "test_services.h"
#include "fake/known_folders_fake.h"
#include "test_env.h"
#include "workbench_command_harness.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench::mcp {
namespace {

using Reply = workbench::testing::CommandReply;

struct McpCommands : ::testing::Test, workbench::testing::CommandHarness {

  // The ports are built from harness members, which exist by now because base classes are
  // constructed before this body runs.
  McpCommands() {
    register_mcp_commands(registry, WorkbenchPorts{folders, dirs.app_dir, t.events, dirs.clock});
  }
};

TEST_F(McpCommands, SaveSwitchAndDeleteThroughTheCommands) {
  // The streamed front() is evaluated only when the check fails, so it does not run on an empty
  // list.
  EXPECT_TRUE(registry.problems().empty()) << registry.problems().front();
  auto saved = call("upsert_mcp_server", OrderedJson{{"input", OrderedJson::parse(
      R"({"name":"fs","transport":"stdio","spec":{"command":"npx","args":["srv"]},"enabledApps":{"claude-code":true}})")}});
  ASSERT_TRUE(saved.ok) << saved.value;
  const std::string id = saved.value["id"];
  EXPECT_EQ(saved.value["spec"].dump(), R"({"command":"npx","args":["srv"]})");

  auto toggled = call("toggle_mcp_app", OrderedJson{{"id", id}, {"app", "gemini-cli"}, {"enabled", true}});
  ASSERT_TRUE(toggled.ok) << toggled.value;
  EXPECT_EQ(toggled.value["enabledApps"]["gemini-cli"], true);

  // An absent removeFromApps removes the entries too.
  auto deleted = call("delete_mcp_server", OrderedJson{{"id", id}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_TRUE(deleted.value.is_null());
  // The switch above wrote this entry; deleting takes the server out but keeps the file with an
  // empty mcpServers object.
  EXPECT_EQ(quillmoth::testing::read_file(dirs.home / ".gemini/settings.json"), "{\n  \"mcpServers\": {}\n}\n");

  auto pasted = call("import_mcp_json_snippet", OrderedJson{{"rawJson", R"({"a":{"url":"http://a"}})"}});
  ASSERT_TRUE(pasted.ok) << pasted.value;
  EXPECT_EQ(pasted.value["imported"], 1);
  // The table is not empty, so listing runs no live import and returns just the pasted row.
  EXPECT_EQ(call("list_mcp_servers").value.size(), 1u);
}

// Codex reads its config.toml from CODEX_HOME when that is set, as the provider writer
// and the prompt files do, so the servers go there and are imported from there.
TEST_F(McpCommands, CodexEntriesFollowTheCodexHome) {
  const std::filesystem::path codex_home = dirs.home / "elsewhere";
  folders.vars["CODEX_HOME"] = codex_home.string();
  auto saved = call("upsert_mcp_server", OrderedJson{{"input", OrderedJson::parse(
      R"({"name":"fs","transport":"stdio","spec":{"command":"npx"},"enabledApps":{"codex":true}})")}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(quillmoth::testing::read_file(codex_home / "config.toml"), "[mcp_servers]\n\n[mcp_servers.fs]\ncommand = \"npx\"\n");
  EXPECT_FALSE(std::filesystem::exists(dirs.home / ".codex" / "config.toml"));

  // Drops the row but keeps the Codex entry. The table is now empty, so the next list has to
  // import the server from CODEX_HOME.
  ASSERT_TRUE(call("delete_mcp_server", OrderedJson{{"id", saved.value["id"]}, {"removeFromApps", false}}).ok);
  auto listed = call("list_mcp_servers");
  ASSERT_TRUE(listed.ok) << listed.value;
  ASSERT_EQ(listed.value.size(), 1u);
  // The earlier save gave no description, so this text shows that the row came from the import.
  EXPECT_EQ(listed.value[0]["description"], "从 codex 本机配置导入");
}

TEST_F(McpCommands, WithoutAHomeFolder) {
  folders.home.reset();
  // Name and transport are invalid too, so getting the home folder message shows that the folder
  // is checked before the input.
  const OrderedJson bad_input = OrderedJson::parse(R"({"name":" ","transport":"x","spec":{}})");
  EXPECT_EQ(call("upsert_mcp_server", OrderedJson{{"input", bad_input}}).value, "无法定位用户主目录。");
  EXPECT_EQ(call("delete_mcp_server", OrderedJson{{"id", "x"}, {"removeFromApps", false}}).value, "无法定位用户主目录。");
  EXPECT_EQ(call("import_live_mcp_servers").value, "无法定位用户主目录。");
  auto list = call("list_mcp_servers");
  ASSERT_TRUE(list.ok) << list.value;
  EXPECT_TRUE(list.value.empty());
}

}  // namespace
}  // namespace quillmoth::workbench::mcp
