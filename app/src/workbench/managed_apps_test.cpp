/*
 * Checks the tool capability list: which tools count as detected under a home folder, how one
 * record turns into JSON, and how an app id resolves to its MCP or prompt file. The detection test
 * builds up one home folder and asks again after each change, so its expectations depend on the
 * order of those steps. The other two tests touch no files and compare exact texts.
 */
#include "workbench/managed_apps.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace quillmoth::workbench {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> detected(const std::optional<fs::path>& home) {
  std::vector<std::string> out;
  for (const auto& c : list_tool_capabilities(home)) {
    if (c.detected) out.emplace_back(c.id);
  }
  return out;
}

TEST(ManagedApps, DetectionFollowsTheFirstPathThatExists) {
  fs::path home = quillmoth::testing::test_root() / "h";
  fs::create_directories(home);
  EXPECT_TRUE(detected(home).empty());
  quillmoth::testing::write_file(home / ".claude.json", "{}");
  fs::create_directories(home / ".gemini");
  EXPECT_EQ(detected(home), (std::vector<std::string>{"claude-code", "gemini-cli"}));
  // The .gemini folder alone marks only gemini-cli; the config folder inside it adds antigravity,
  // and gemini-cli stays detected.
  fs::create_directories(home / ".gemini" / "config");
  EXPECT_EQ(detected(home), (std::vector<std::string>{"claude-code", "gemini-cli", "antigravity"}));
  EXPECT_TRUE(detected(std::nullopt).empty());
}

TEST(ManagedApps, RecordsKeepTheirOrderAndNulls) {
  auto list = list_tool_capabilities(std::nullopt);
  ASSERT_EQ(list.size(), 6u);
  auto cursor = tool_capability_json(list[3]);
  // The whole dump is compared as text, so a reordered member or a null that is left out fails
  // here.
  EXPECT_EQ(cursor.dump(),
            R"({"id":"cursor","name":"Cursor","adapterSource":"cursor","provider":false,"mcp":true,"prompts":false,)"
            R"("skills":true,"providerConfigPath":null,"providerHint":null,"mcpConfigPath":"~/.cursor/mcp.json",)"
            R"("promptConfigPath":null,"skillsDirPath":"~/.cursor/skills-cursor","detected":false})");
  EXPECT_TRUE(tool_capability_json(list[1])["adapterSource"].is_null());
  EXPECT_EQ(tool_capability_json(list[0])["providerConfigPath"], "~/.codex/config.toml");
}

TEST(ManagedApps, ResolversCompareIdsExactly) {
  fs::path home = "/h";
  EXPECT_EQ(*mcp_config_path(home, "claude-code"), "/h/.claude.json");
  EXPECT_EQ(*prompt_file_path(home, "gemini-cli"), "/h/.gemini/GEMINI.md");
  EXPECT_EQ(mcp_config_path(home, "grok-cli").error(), "工具 grok-cli 暂不支持 MCP 配置同步。");
  EXPECT_EQ(mcp_config_path(home, "Codex").error(), "工具 Codex 暂不支持 MCP 配置同步。");
  EXPECT_EQ(prompt_file_path(home, "cursor").error(), "工具 cursor 暂不支持提示词文件同步。");
}

}  // namespace
}  // namespace quillmoth::workbench
