/*
 * Runs saving, switching and deleting of MCP servers against a home directory and a database held
 * by the fixture, then looks at both sides: the agents' files under that home and the rows in the
 * table. Input goes as JSON text through the record reader into `upsert_mcp_server`, and later
 * steps use the id of the record it gave back. Failure cases check how far the work got: files are
 * touched first and the row is stored last, so a refused operation has to leave the row as it was.
 */
#include "workbench/mcp/mcp_registry.h"

#include <gtest/gtest.h>

#include "test_env.h"
#include "workbench_test_fixture.h"

namespace quillmoth::workbench::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using OJson = nlohmann::ordered_json;
using quillmoth::testing::read_file;
using quillmoth::testing::write_file;

// Member order matters: `db` is opened through `dirs` and `ctx` is built from its paths, so `dirs`
// has to be declared first. Destruction runs in reverse, which closes the database before `dirs`
// goes away.
class McpRegistry : public ::testing::Test {
 protected:
  workbench::testing::WorkbenchDirs dirs;
  sqlite::Db db = dirs.open();
  // 5000 is the command's time (`now_ms`). A save stamps it on the row, so tests can expect exact
  // timestamps and move the clock by assigning the field.
  McpContext ctx{dirs.home, dirs.backups, 5000, dirs.options()};

  McpServerInput input(const char* text) {
    auto r = read_mcp_server_input_json(OJson::parse(text));
    EXPECT_TRUE(r.has_value()) << r.error();
    return *r;
  }
  // An error in the result comes from the upsert, because a record that the reader refuses is
  // already reported inside `input`.
  Result<McpServer> save(const char* text) { return upsert_mcp_server(db, input(text), ctx); }
  // Reads the file anew on each call. `[]` with an absent key adds a null to the returned copy, so
  // a missing entry shows up as a failed comparison.
  json file(const char* rel) { return json::parse(read_file(dirs.home / rel)); }
};

TEST(McpEnabledApps, AlwaysTheFourApps) {
  const std::string off = R"({"claude-code":false,"codex":false,"cursor":false,"gemini-cli":false})";
  // Five texts without a usable switch: an empty object, broken JSON, an array, a number where a
  // boolean belongs, and empty text.
  for (const char* text : {"{}", "not json", "[true]", R"({"codex":1})", ""})
    EXPECT_EQ(enabled_apps_text(parse_enabled_apps_json(text)), off) << text;
  // `grok` is dropped because it is not one of the four ids.
  EXPECT_EQ(enabled_apps_text(parse_enabled_apps_json(R"({"grok":true,"cursor":true})")),
            R"({"claude-code":false,"codex":false,"cursor":true,"gemini-cli":false})");
}

TEST_F(McpRegistry, ValidationOrderAndTexts) {
  struct Case {
    const char* input;
    const char* error;
  };
  // The first rows break several rules at once, so the expected text shows which check comes
  // first: a blank name wins over transport "ftp", and transport "ws" wins over the empty spec.
  // The next two fill in the field of the other transport kind, which does not count. The last row
  // is valid apart from its id, which must name a stored row.
  const Case cases[] = {
      {R"({"name":"  ","transport":"ftp","spec":{}})", "请填写 MCP 服务器名称。"},
      {R"({"name":"a","transport":"ws","spec":{}})", "MCP 传输类型仅支持 stdio、http 或 sse。"},
      {R"({"name":"a","transport":"stdio","spec":{"command":" ","url":"http://x"}})",
       "stdio 类型的 MCP 必须填写启动命令（command）。"},
      {R"({"name":"a","transport":"http","spec":{"command":"c"}})", "http / sse 类型的 MCP 必须填写端点 URL。"},
      {R"({"name":"a","transport":"sse","spec":{"url":"example.com/mcp"}})", "MCP 端点 URL 仅支持 http:// 或 https:// 地址。"},
      {R"j({"name":"a","transport":"http","spec":{"url":"javascript:alert(1)"}})j", "MCP 端点 URL 仅支持 http:// 或 https:// 地址。"},
      {R"({"name":"a","transport":"sse","spec":{"url":"file:///etc/passwd"}})", "MCP 端点 URL 仅支持 http:// 或 https:// 地址。"},
      {R"({"id":"nope","name":"a","transport":"stdio","spec":{"command":"c"}})", "MCP 服务器不存在或已被删除。"},
  };
  for (const auto& c : cases) {
    auto r = save(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error(), c.error);
  }
  // No refused save may leave a row behind.
  EXPECT_TRUE(list_mcp_server_rows(db)->empty());
  // The command layer refuses malformed records before anything runs.
  for (const char* bad : {R"({"name":"a","transport":"stdio"})", R"({"name":"a","transport":"stdio","spec":{"env":{"A":1}}})",
                          R"({"name":1,"transport":"stdio","spec":{}})"})
    EXPECT_FALSE(read_mcp_server_input_json(OJson::parse(bad)).has_value()) << bad;
}

TEST_F(McpRegistry, SaveNormalisesAndWritesTheSwitchedOnApps) {
  // A blank id counts as none, so a new one is made. Name, transport and URL are trimmed, the
  // transport is also lower-cased, and a blank description becomes null.
  auto s = save(R"({"id":"  ","name":" srv ","transport":" SSE ","spec":{"command":"c","url":" http://h/mcp ",
      "args":[" a "],"headers":{"H":" v "}},"enabledApps":{"codex":true,"cursor":true,"grok":true},"description":"  "})");
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->id.size(), 36u);
  EXPECT_EQ(s->name, "srv");
  EXPECT_EQ(s->transport, "sse");
  // An sse server has no use for a command, so the given "c" is dropped.
  EXPECT_FALSE(s->spec.command);
  EXPECT_EQ(s->spec.url, "http://h/mcp");
  // Arguments keep their blanks, since a space can be part of the value handed to the program;
  // header values are kept the same way.
  EXPECT_EQ(s->spec.args, std::vector<std::string>{" a "});
  EXPECT_FALSE(s->description);
  EXPECT_EQ(s->created_at, 5000);
  EXPECT_EQ(enabled_apps_text(s->enabled_apps), R"({"claude-code":false,"codex":true,"cursor":true,"gemini-cli":false})");
  EXPECT_EQ(file(".cursor/mcp.json")["mcpServers"]["srv"]["type"], "sse");
  EXPECT_NE(read_file(dirs.home / ".codex/config.toml").find("[mcp_servers.srv]"), std::string::npos);
  // claude-code is off, so its file is not even created.
  EXPECT_FALSE(fs::exists(dirs.home / ".claude.json"));
  // The dump compares key order too. An absent command is left out of the spec, while an absent
  // description is written as null.
  EXPECT_EQ(mcp_server_json(*s).dump(),
            R"({"id":")" + s->id + R"(","name":"srv","transport":"sse","spec":{"args":[" a "],"url":"http://h/mcp",)"
            R"("headers":{"H":" v "}},"enabledApps":{"claude-code":false,"codex":true,"cursor":true,"gemini-cli":false},)"
            R"("description":null,"createdAt":5000,"updatedAt":5000})");

  // Rename (case alone counts), switch cursor off, keep the stored switches otherwise.
  ctx.now_ms = 6000;
  auto r = save((R"({"id":")" + s->id + R"(","name":"Srv","transport":"stdio","spec":{"command":" run "},
      "enabledApps":{"codex":true,"cursor":false},"description":" d "})").c_str());
  ASSERT_TRUE(r.has_value()) << r.error();
  // An update keeps the creation time of the stored row and moves only `updated_at` to the new
  // 6000.
  EXPECT_EQ(r->created_at, 5000);
  EXPECT_EQ(r->updated_at, 6000);
  EXPECT_EQ(r->description, "d");
  const std::string toml = read_file(dirs.home / ".codex/config.toml");
  // The entry under the stored name "srv" has to go, or the agent would list the server twice
  // after the rename to "Srv".
  EXPECT_EQ(toml.find("[mcp_servers.srv]"), std::string::npos) << toml;
  EXPECT_NE(toml.find("[mcp_servers.Srv]\ncommand = \"run\""), std::string::npos) << toml;
  EXPECT_TRUE(file(".cursor/mcp.json")["mcpServers"].empty());

  // No `enabledApps` here, so the stored switches stay: codex remains on and cursor off.
  auto kept = save((R"({"id":")" + s->id + R"(","name":"Srv","transport":"stdio","spec":{"command":"run"}})").c_str());
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->enabled_apps.at("codex"));
  EXPECT_FALSE(kept->description);  // an absent description clears it
}

TEST_F(McpRegistry, AFailingAppStopsTheSaveWithEarlierFilesWritten) {
  // Broken JSON in one agent's file makes the save fail halfway through the four apps.
  write_file(dirs.home / ".gemini/settings.json", "{broken");
  auto r = save(R"({"name":"s","transport":"stdio","spec":{"command":"c"},
      "enabledApps":{"codex":true,"claude-code":true,"gemini-cli":true,"cursor":true}})");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find("不是有效 JSON"), std::string::npos) << r.error();
  // The row is stored after the files, so the failure leaves none.
  EXPECT_TRUE(list_mcp_server_rows(db)->empty());
  // Files written before the failure are not rolled back. claude-code and codex come before
  // gemini-cli in the write order and cursor after it, which is not the byte order in which
  // `EnabledApps` iterates.
  EXPECT_TRUE(fs::exists(dirs.home / ".codex/config.toml"));
  EXPECT_TRUE(file(".claude.json")["mcpServers"].contains("s"));
  EXPECT_FALSE(fs::exists(dirs.home / ".cursor/mcp.json"));
  EXPECT_EQ(read_file(dirs.home / ".gemini/settings.json"), "{broken");
}

TEST_F(McpRegistry, ToggleAndDelete) {
  auto s = save(R"({"name":"s","transport":"http","spec":{"url":"http://h"}})");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(fs::exists(dirs.home / ".cursor/mcp.json"));  // a new server with no switches writes nothing

  // App ids match exactly: wrong case, an unknown id and a leading space are refused, and the
  // message repeats the id as given.
  for (const char* app : {"Codex", "grok-cli", " cursor"}) {
    auto t = toggle_mcp_app(db, s->id, app, true, ctx);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error(), "工具 " + std::string(app) + " 暂不支持 MCP 同步。");
  }
  // The server id is not trimmed either, so one leading space finds no row.
  EXPECT_EQ(toggle_mcp_app(db, " " + s->id, "cursor", true, ctx).error(), "MCP 服务器不存在或已被删除。");

  auto on = toggle_mcp_app(db, s->id, "cursor", true, ctx);
  ASSERT_TRUE(on.has_value()) << on.error();
  EXPECT_TRUE(on->enabled_apps.at("cursor"));
  EXPECT_EQ(file(".cursor/mcp.json")["mcpServers"]["s"]["url"], "http://h");
  // Switches on a second app, so that the delete below has more than one file to clean.
  ASSERT_TRUE(toggle_mcp_app(db, s->id, "gemini-cli", true, ctx).has_value());

  // A file that turned unreadable stops the switch-off and keeps the row.
  write_file(dirs.home / ".cursor/mcp.json", "[]");
  auto off = toggle_mcp_app(db, s->id, "cursor", false, ctx);
  ASSERT_FALSE(off.has_value());
  // The file is changed before the switch is recorded, so after the failure the row still says on,
  // matching an entry that may remain.
  EXPECT_TRUE(load_mcp_server(db, s->id)->enabled_apps.at("cursor"));
  // `s` is still on for cursor, and the delete below has to work through this file, so it must be
  // a JSON object again.
  write_file(dirs.home / ".cursor/mcp.json", "{}");

  // Deleting without removal leaves the files; with it, every switched-on app loses it.
  auto other = save(R"({"name":"o","transport":"stdio","spec":{"command":"c"},"enabledApps":{"gemini-cli":true}})");
  ASSERT_TRUE(delete_mcp_server(db, other->id, false, ctx));
  EXPECT_TRUE(file(".gemini/settings.json")["mcpServers"].contains("o"));
  ASSERT_TRUE(delete_mcp_server(db, s->id, true, ctx));
  EXPECT_FALSE(file(".gemini/settings.json")["mcpServers"].contains("s"));
  EXPECT_TRUE(list_mcp_server_rows(db)->empty());
  // Deleting twice is an error, not a silent success.
  EXPECT_EQ(delete_mcp_server(db, s->id, true, ctx).error(), "MCP 服务器不存在或已被删除。");
}

TEST_F(McpRegistry, OneNamePerAppAcrossRows) {
  auto a = save(R"({"name":"dup","transport":"stdio","spec":{"command":"a"},"enabledApps":{"codex":true}})");
  ASSERT_TRUE(a.has_value());
  // Only codex clashes with the first row, yet the whole save is refused, cursor included.
  auto b = save(R"({"name":"dup","transport":"stdio","spec":{"command":"b"},"enabledApps":{"cursor":true,"codex":true}})");
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().text().find("「dup」"), std::string::npos) << b.error();
  EXPECT_FALSE(fs::exists(dirs.home / ".cursor/mcp.json"));  // refused before any file

  // The same name in other apps is fine; it still cannot be switched on where taken.
  auto c = save(R"({"name":"dup","transport":"stdio","spec":{"command":"c"},"enabledApps":{"cursor":true}})");
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_FALSE(toggle_mcp_app(db, c->id, "codex", true, ctx).has_value());
  // Switching the second row off for an app it was never on for leaves the first's entry.
  ASSERT_TRUE(toggle_mcp_app(db, c->id, "codex", false, ctx).has_value());
  // The codex entry "dup" still has command "a". Removing by name alone would have deleted the
  // first row's server.
  EXPECT_NE(read_file(dirs.home / ".codex/config.toml").find("command = \"a\""), std::string::npos);
}

TEST_F(McpRegistry, UnreadableStoredTextsListAsEmpty) {
  // Plain SQL gets past the checks of a save: row 1 has a spec that is not JSON and a string as
  // its switch, and row 2 has a URL without a scheme.
  ASSERT_TRUE(db.run("INSERT INTO mcp_servers (id, name, transport, spec_json, enabled_apps_json, created_at, updated_at) "
                     "VALUES ('1', 'b', 'stdio', 'nope', '{\"codex\":\"yes\"}', 1, 2), "
                     "('2', 'A', 'http', '{\"url\":\"u\"}', '{}', 1, 2)"));
  auto rows = list_mcp_server_rows(db);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].name, "A");  // ASCII case ignored in the order
  // The unreadable spec reads as a default one, so the row stays listed and can still be repaired
  // or deleted.
  EXPECT_EQ((*rows)[1].spec, McpServerSpec{});
  EXPECT_FALSE((*rows)[1].enabled_apps.at("codex"));

  // Such a row, or one with an endpoint other than http(s), is never written into an
  // agent's file: switching it on is refused and leaves the file alone.
  ASSERT_TRUE(db.run("INSERT INTO mcp_servers (id, name, transport, spec_json, enabled_apps_json, created_at, updated_at) "
                     "VALUES ('3', 'js', 'http', '{\"url\":\"javascript:alert(1)\"}', '{}', 1, 2)"));
  // Row 1 fails for lack of a command, rows 2 and 3 for their URLs. With four apps that makes
  // twelve attempts, so no app's writer goes around the check.
  for (std::string_view app : kMcpApps) {
    for (const char* id : {"1", "2", "3"}) {
      auto t = toggle_mcp_app(db, id, app, true, ctx);
      ASSERT_FALSE(t.has_value()) << app << " " << id;
      EXPECT_NE(t.error().text().find("未写入"), std::string::npos) << t.error();
    }
  }
  for (const char* rel : {".claude.json", ".codex/config.toml", ".gemini/settings.json", ".cursor/mcp.json"})
    EXPECT_FALSE(fs::exists(dirs.home / rel)) << rel;
  // The refused switch is not recorded in the row either.
  EXPECT_FALSE(load_mcp_server(db, "1")->enabled_apps.at("claude-code"));
}

}  // namespace
}  // namespace quillmoth::workbench::mcp
