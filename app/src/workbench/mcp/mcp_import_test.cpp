/*
 * Checks the live import, the list that triggers it and the snippet import against a SQLite table
 * and agent files under a test home. agents() lays down the shared scenario: Codex and Cursor hold
 * one server under names that differ in case, and the Gemini file is broken. The expected specs
 * follow from the order in which the apps are read, and the item positions from the
 * case-insensitive sort of the rows.
 */
#include "workbench/mcp/mcp_import.h"

#include <gtest/gtest.h>

#include "test_env.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench::mcp {
namespace {

namespace fs = std::filesystem;
using quillmoth::testing::read_file;
using quillmoth::testing::write_file;

class McpImport : public ::testing::Test {
 protected:
  workbench::testing::WorkbenchDirs dirs;
  // Opened from dirs, so dirs must stay declared above it: members are initialised in declaration
  // order.
  sqlite::Db db = dirs.open();

  void agents() {
    write_file(dirs.home / ".codex/config.toml",
               "[mcp_servers.shared]\ncommand = \"codex-cmd\"\n[mcp_servers.only]\nurl = \"http://o\"\n");
    // SHARED differs from the Codex name only in case. The entry "skip" has neither command nor
    // url, so it must not become a row.
    write_file(dirs.home / ".cursor/mcp.json",
               R"({"mcpServers":{"SHARED":{"command":"cursor-cmd"},"skip":{"args":["x"]}}})");
    // Broken JSON, so this app's read fails and the import has to carry on with what the others
    // hold.
    write_file(dirs.home / ".gemini/settings.json", "{not json");
  }
};

TEST_F(McpImport, LiveImportMergesByNameAndOnlySwitchesOn) {
  agents();
  const std::string cursor_before = read_file(dirs.home / ".cursor/mcp.json");
  auto r = import_app_mcp_servers(db, dirs.home, 7000);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Codex brings in "shared" and "only" as new rows; Cursor's SHARED then matches the first and is
  // the single update.
  EXPECT_EQ(r->imported, 2u);
  EXPECT_EQ(r->updated, 1u);
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].name, "only");
  const McpServer& shared = r->items[1];
  EXPECT_EQ(shared.name, "shared");
  // The app read first decides the spec, so cursor-cmd is not taken over.
  EXPECT_EQ(shared.spec.command, "codex-cmd");
  EXPECT_EQ(shared.description, "从 codex 本机配置导入");
  EXPECT_EQ(enabled_apps_text(shared.enabled_apps), R"({"claude-code":false,"codex":true,"cursor":true,"gemini-cli":false})");
  // Codex gives only a url for this server, which reads as http.
  EXPECT_EQ(r->items[0].transport, "http");
  EXPECT_EQ(read_file(dirs.home / ".cursor/mcp.json"), cursor_before);  // imports never write agent files

  auto again = import_app_mcp_servers(db, dirs.home, 8000);
  EXPECT_EQ(again->imported, 0u);
  EXPECT_EQ(again->updated, 0u);
  // The second run finds the switches already on and writes nothing, so the time stays 7000 and
  // not 8000.
  EXPECT_EQ(again->items[1].updated_at, 7000);
  EXPECT_EQ(mcp_import_result_json(*again).begin().key(), "imported");
}

TEST_F(McpImport, ListImportsWhileTheTableIsEmpty) {
  EXPECT_TRUE(list_mcp_servers(db, std::nullopt, 1)->empty());
  agents();
  // The agent files exist now, but without a home the list neither imports nor fails.
  EXPECT_TRUE(list_mcp_servers(db, std::nullopt, 1)->empty());
  auto rows = list_mcp_servers(db, dirs.home, 1);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->size(), 2u);
  // Emptying the table is enough to make the next list import again; no record is kept that an
  // import has run.
  ASSERT_TRUE(db.run("DELETE FROM mcp_servers"));
  EXPECT_EQ(list_mcp_servers(db, dirs.home, 1)->size(), 2u);
}

TEST_F(McpImport, PastedSnippets) {
  struct Bad {
    const char* text;
    std::string error;
  };
  const std::string none = "没有在 JSON 中找到有效的 MCP 服务器配置（需包含 command 或 url）。";
  const std::string not_object = "请粘贴包含 mcpServers 或服务器名称映射的 JSON 对象。";
  // In the first truncated text six characters are read, so the error is at column 7. In the
  // two-line text the brace after the comma is at column 25, because 名称 counts as two columns
  // although it takes six bytes.
  const Bad bad[] = {
      {"", "请粘贴 MCP 服务器的 JSON 配置。"},
      {" \n\t ", "请粘贴 MCP 服务器的 JSON 配置。"},
      {"{\"a\": ", "JSON 格式有误：第 1 行第 7 列附近无法解析，请检查引号、逗号与括号。"},
      {"npx run", "JSON 格式有误：第 1 行第 2 列附近无法解析，请检查引号、逗号与括号。"},
      {"{\n  \"名称\": {\"command\": \"x\",}\n}", "JSON 格式有误：第 2 行第 25 列附近无法解析，请检查引号、逗号与括号。"},
      {R"({"a":{"command":"x","timeout":1e999}})", "JSON 中有超出范围的数字，无法导入。"},
      {R"j({"a":{"url":"javascript:alert(1)"},"b":{"type":"sse","url":"file:///etc/passwd"}})j",
       none + "「a」未导入：MCP 端点 URL 仅支持 http:// 或 https:// 地址。「b」未导入：MCP 端点 URL 仅支持 http:// 或 https:// 地址。"},
      {"[{\"command\":\"x\"}]", not_object}, {"\"x\"", not_object},
      {R"({"mcpServers":{}})", none},       {R"({"a":1,"b":{"args":["x"]},"c":{"command":" "}})", none},
  };
  for (const auto& b : bad) {
    auto r = import_mcp_json_snippet(db, b.text, 1);
    ASSERT_FALSE(r.has_value()) << b.text;
    // Searching backwards from position 0 can match only at the start, so an entry may give just
    // the beginning of the message.
    EXPECT_EQ(r.error().text().rfind(b.error, 0), 0u) << r.error();
  }
  // None of the refused snippets left a row behind.
  EXPECT_TRUE(list_mcp_server_rows(db)->empty());

  // A bare map and one under "mcpServers" read alike; case-folded names share a row,
  // and a name given twice counts once with its last value.
  auto r = import_mcp_json_snippet(db, R"({"Web":{"url":"http://a"},"web":{"type":"sse","url":"http://b"},
      "x":{"command":"1"},"x":{"command":"2"}})", 9);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Keys are read in sorted order, uppercase first: Web is inserted, web updates that row, and x
  // is inserted.
  EXPECT_EQ(r->imported, 2u);
  EXPECT_EQ(r->updated, 1u);
  ASSERT_EQ(r->items.size(), 2u);
  EXPECT_EQ(r->items[0].name, "Web");
  EXPECT_EQ(r->items[0].transport, "sse");
  EXPECT_EQ(r->items[0].description, "从 JSON 片段导入");
  EXPECT_EQ(r->items[1].spec.command, "2");
  EXPECT_TRUE(r->skipped.empty());

  // Servers an agent could not be given stay out and are named; the others come in.
  auto mixed = import_mcp_json_snippet(db, R"j({"ok":{"command":"npx"},"js":{"url":"javascript:alert(1)"}})j", 9);
  ASSERT_TRUE(mixed.has_value()) << mixed.error();
  EXPECT_EQ(mixed->imported, 1u);
  EXPECT_EQ(mcp_import_result_json(*mixed)["skipped"].dump(),
            R"([{"name":"js","reason":"MCP 端点 URL 仅支持 http:// 或 https:// 地址。"}])");

  auto wrapped = import_mcp_json_snippet(db, R"({"mcpServers":{"WEB":{"command":"c","env":{"A":"1","B":2}}}})", 10);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->updated, 1u);
  ASSERT_EQ(wrapped->items.size(), 3u);
  // WEB matched this row, which keeps its old spelling while its transport goes from sse to stdio.
  EXPECT_EQ(wrapped->items[1].name, "Web");
  EXPECT_EQ(wrapped->items[1].transport, "stdio");
  // B holds a number and is left out; only the string value is kept.
  EXPECT_EQ(wrapped->items[1].spec.env, (std::map<std::string, std::string>{{"A", "1"}}));
}

}  // namespace
}  // namespace quillmoth::workbench::mcp
