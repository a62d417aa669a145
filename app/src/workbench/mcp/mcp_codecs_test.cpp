/*
 * Tests the MCP codecs in two layers. The McpSpec tests need no files: they hold the strict
 * reading of the stored form against the lenient reading of agents' entries. The McpFiles tests
 * write into a test home through write_app_mcp_server and then look both at the raw file and at
 * what read_app_mcp_servers returns, so a mistake shared by writer and reader still shows. Within
 * a test, later steps often build on the file left by earlier ones, so their order matters.
 */
#include "workbench/mcp/mcp_codecs.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/util/regular_file_read.h"
#include "codex_peer.h"
#include "crafted_files.h"
#include "test_env.h"
#include "workbench_test_fixture.h"
#include "requirements.h"

namespace quillmoth::workbench::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using quillmoth::testing::read_file;
using quillmoth::testing::write_file;

// TOKEN is listed before A, but the map sorts its keys, so the written files show A first.
McpServerSpec stdio_spec() {
  McpServerSpec s;
  s.command = "npx";
  s.args = {"-y", "@scope/server"};
  s.env = {{"TOKEN", "t"}, {"A", "1"}};
  s.cwd = "/srv";
  return s;
}

// Has a url and no command, which makes it valid for both http and sse; the tests use it for
// either.
McpServerSpec http_spec() {
  McpServerSpec s;
  s.url = "https://example.com/mcp";
  s.headers = {{"Authorization", "Bearer x"}};
  return s;
}

TEST(McpSpec, StoredFormAndStrictReading) {
  EXPECT_EQ(serialize_mcp_server_spec({}), "{}");
  McpServerSpec s;
  s.command = "run";
  s.args = {"a"};
  s.env = {{"B", "2"}, {"A", "1"}};
  EXPECT_EQ(serialize_mcp_server_spec(s), R"({"command":"run","args":["a"],"env":{"A":"1","B":"2"}})");
  // Comparing whole specs through operator== also covers the members that are left out: they must
  // come back absent or empty.
  EXPECT_EQ(*parse_mcp_server_spec(serialize_mcp_server_spec(stdio_spec())), stdio_spec());
  EXPECT_EQ(*parse_mcp_server_spec(serialize_mcp_server_spec(http_spec())), http_spec());

  // A null command reads as absent, and the unknown member is ignored whatever it holds.
  auto ok = parse_mcp_server_spec(R"({"command":null,"url":" u ","other":[1]})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_FALSE(ok->command);
  EXPECT_EQ(ok->url, " u ");  // stored texts are taken verbatim

  struct Bad {
    const char* text;
    const char* error;
  };
  // Each error is searched for inside the message, so a row may leave out the position. In the
  // first row null fills columns 9 to 12, and the error points at its last letter.
  const Bad bad[] = {
      {R"({"args":null})", "invalid type: null, expected a sequence at line 1 column 12"},
      {R"({"args":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"env":null})", "invalid type: null, expected a map"},
      {R"({"env":{"A":true}})", "invalid type: boolean `true`, expected a string"},
      {R"({"command":"a","command":"b"})", "duplicate field `command`"},
      {R"([])", "expected struct McpServerSpec"},
      {R"({} x)", "expected end of input"},
  };
  for (const auto& b : bad) {
    auto r = parse_mcp_server_spec(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_NE(r.error().text().find(b.error), std::string::npos) << b.text << " -> " << r.error();
  }
}

TEST(McpSpec, LenientReadingOfAgentAndPastedEntries) {
  struct Case {
    const char* entry;
    std::optional<std::string> transport;  // none: skipped
    std::optional<std::string> command, url;
  };
  // The rows cover a known word in mixed case, the transport alias, and the choice made from the
  // members when the word is missing or is not a string. With both a command and a url and no
  // word, stdio wins.
  const Case cases[] = {
      {R"({"type":"StreamAble-HTTP","url":"http://h"})", "http", std::nullopt, "http://h"},
      {R"({"url":"  http://h  "})", "http", std::nullopt, "http://h"},
      {R"({"serverUrl":"http://s"})", "http", std::nullopt, "http://s"},
      {R"({"command":"c","url":"http://h"})", "stdio", "c", "http://h"},
      {R"({"type":"sse","command":"c"})", "sse", "c", std::nullopt},
      {R"({"transport":"streamablehttp","url":"http://h"})", "http", std::nullopt, "http://h"},
      {R"({"type":7,"url":"http://h"})", "http", std::nullopt, "http://h"},
      {R"({"url":5,"httpUrl":"http://h"})", std::nullopt, std::nullopt, std::nullopt},
      {R"({"command":"   "})", std::nullopt, std::nullopt, std::nullopt},
      {R"("npx")", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = mcp_spec_from_json("n", json::parse(c.entry));
    ASSERT_EQ(r.has_value(), c.transport.has_value()) << c.entry;
    // A skipped entry has nothing more to compare; the assertion above has already confirmed that
    // the row expects this.
    if (!r) continue;
    EXPECT_EQ(r->transport, *c.transport) << c.entry;
    EXPECT_EQ(r->spec.command, c.command) << c.entry;
    EXPECT_EQ(r->spec.url, c.url) << c.entry;
  }
  // Shows what gets trimmed: command becomes "c" and a cwd of one space becomes absent, while the
  // name, the arguments and the env values keep their spaces. The numbers in args and env are
  // dropped without failing the entry.
  auto full = mcp_spec_from_json(" Name ", json::parse(
      R"({"command":" c ","args":[" a ",1,"b"],"env":{"A":" 1 ","N":2},"httpHeaders":{"H":"v"},"cwd":" "})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, " Name ");
  EXPECT_EQ(full->spec.command, "c");
  EXPECT_EQ(full->spec.args, (std::vector<std::string>{" a ", "b"}));
  EXPECT_EQ(full->spec.env, (std::map<std::string, std::string>{{"A", " 1 "}}));
  EXPECT_EQ(full->spec.headers, (std::map<std::string, std::string>{{"H", "v"}}));
  EXPECT_FALSE(full->spec.cwd);
  // "headers" present but not an object hides "httpHeaders".
  EXPECT_TRUE(mcp_spec_from_json("n", json::parse(R"({"command":"c","headers":1,"httpHeaders":{"H":"v"}})"))
                  ->spec.headers.empty());
}

// Members are initialised in the order they are declared, so dirs has to stay first: db and home
// are both made from it.
class McpFiles : public ::testing::Test {
 protected:
  workbench::testing::WorkbenchDirs dirs;
  sqlite::Db db = dirs.open();
  fs::path home = dirs.home;

  // The plain home path converts to an AgentHome here. The Codex tests count on its Codex folder
  // then being .codex under that home.
  Status write(std::string_view app, std::string_view name, std::string_view transport,
               const std::optional<McpServerSpec>& spec) {
    return write_app_mcp_server(db, home, dirs.backups, app, name, transport, spec, dirs.options());
  }
};

TEST_F(McpFiles, JsonAgentsGetTheirOwnEntryForms) {
  ASSERT_TRUE(write("claude-code", "s", "stdio", stdio_spec()));
  ASSERT_TRUE(write("gemini-cli", "h", "http", http_spec()));
  ASSERT_TRUE(write("gemini-cli", "e", "sse", http_spec()));
  ASSERT_TRUE(write("cursor", "s", "stdio", stdio_spec()));
  ASSERT_TRUE(write("cursor", "h", "http", http_spec()));

  auto claude = json::parse(read_file(home / ".claude.json"));
  // Comparing parsed values leaves out member order and white space; the exact text of a rewritten
  // file is checked in the next test.
  EXPECT_EQ(claude["mcpServers"]["s"], json::parse(R"({"type":"stdio","command":"npx","args":["-y","@scope/server"],
      "cwd":"/srv","env":{"A":"1","TOKEN":"t"}})"));
  auto gemini = json::parse(read_file(home / ".gemini/settings.json"));
  EXPECT_EQ(gemini["mcpServers"]["h"], json::parse(R"({"httpUrl":"https://example.com/mcp","headers":{"Authorization":"Bearer x"}})"));
  EXPECT_EQ(gemini["mcpServers"]["e"]["type"], "sse");
  EXPECT_EQ(gemini["mcpServers"]["e"]["url"], "https://example.com/mcp");
  auto cursor = json::parse(read_file(home / ".cursor/mcp.json"));
  // Of the two stdio entries written here, only the one for claude-code carries a type.
  EXPECT_FALSE(cursor["mcpServers"]["s"].contains("type"));
  EXPECT_EQ(cursor["mcpServers"]["h"]["type"], "http");

  // What is written reads back as the same servers, in byte order of their names.
  auto back = read_app_mcp_servers(home, "gemini-cli");
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].name, "e");
  EXPECT_EQ((*back)[0].transport, "sse");
  // This is h, which was stored without a type; http is inferred from its httpUrl and the lack of
  // a command.
  EXPECT_EQ((*back)[1].transport, "http");
  EXPECT_EQ((*back)[1].spec, http_spec());
}

TEST_F(McpFiles, JsonRewriteKeepsEverythingElseSortedAndBigNumbersIntact) {
  // The value of zeta is far beyond the largest unsigned 64-bit integer, 18446744073709551615, so
  // reading it as an ordinary number would turn it into a double and lose digits. The members of
  // hooks stand out of order to show that the rewrite sorts at every depth.
  write_file(home / ".claude.json",
             "{\"zeta\": 18446744073709551617000, \"hooks\": {\"b\": 1, \"a\": [2]},\n"
             "\"mcpServers\": {\"old\": {\"command\": \"x\", \"extra\": true}, \"Keep\": {\"url\": \"http://k\"}}}");
  McpServerSpec s;
  s.command = "y";
  ASSERT_TRUE(write("claude-code", "old", "stdio", s));
  // The entry old is replaced whole, so extra is gone. Keep comes before old because capital
  // letters precede small ones in byte order, and its url survives untouched.
  EXPECT_EQ(read_file(home / ".claude.json"),
            "{\n"
            "  \"hooks\": {\n"
            "    \"a\": [\n"
            "      2\n"
            "    ],\n"
            "    \"b\": 1\n"
            "  },\n"
            "  \"mcpServers\": {\n"
            "    \"Keep\": {\n"
            "      \"url\": \"http://k\"\n"
            "    },\n"
            "    \"old\": {\n"
            "      \"command\": \"y\",\n"
            "      \"type\": \"stdio\"\n"
            "    }\n"
            "  },\n"
            "  \"zeta\": 18446744073709551617000\n"
            "}\n");
  // There was a file to overwrite, so its former content is expected in a backup beside it.
  EXPECT_TRUE(fs::exists(home / ".claude.json.quillmoth.bak"));
  // A key that differs only in letter case is another entry.
  ASSERT_TRUE(write("claude-code", "keep", "stdio", std::nullopt));
  EXPECT_NE(read_file(home / ".claude.json").find("\"Keep\""), std::string::npos);
}

TEST_F(McpFiles, MissingJsonFilesAreCreated) {
  // Removing a name from a file that does not exist succeeds: the writer starts from an empty
  // object, adds mcpServers and then erases nothing.
  ASSERT_TRUE(write("cursor", "gone", "stdio", std::nullopt));
  EXPECT_EQ(read_file(home / ".cursor/mcp.json"), "{\n  \"mcpServers\": {}\n}\n");
  EXPECT_TRUE(read_app_mcp_servers(home, "cursor")->empty());
}

TEST_F(McpFiles, FilesThatCannotBeUnderstoodAreRefusedAndLeftAlone) {
  struct Case {
    const char* app;
    fs::path file;
    std::string content;
    std::string error;
    bool readable;  // whether the reader still gives (no) servers
  };
  // The rows marked true are well-formed files of the wrong shape. There the reader reports no
  // servers, while the writer refuses, as an edit would have to replace something the user put
  // there.
  const Case cases[] = {
      {"cursor", ".cursor/mcp.json", "[1]", " 顶层必须是 JSON 对象。", true},
      {"cursor", ".cursor/mcp.json", R"({"mcpServers": []})", " 中的 mcpServers 必须是对象。", true},
      {"gemini-cli", ".gemini/settings.json", "{,}", " 不是有效 JSON：", false},
      {"claude-code", ".claude.json", "{\"a\": \"\xff\"}", " 不是有效的 UTF-8 文本", false},
      {"codex", ".codex/config.toml", "[mcp_servers\nx = 1\n", "Codex config.toml 解析失败：", false},
      {"codex", ".codex/config.toml", "model = \"m\"\nmcp_servers = { a = { command = \"x\" } }\n",
       "mcp_servers 不是标准表", true},
      {"codex", ".codex/config.toml", "mcp_servers = 3\n", "mcp_servers 不是标准表", true},
  };
  for (const auto& c : cases) {
    write_file(home / c.file, c.content);
    auto w = write(c.app, "s", "stdio", stdio_spec());
    ASSERT_FALSE(w.has_value()) << c.content;
    EXPECT_NE(w.error().text().find(c.error), std::string::npos) << w.error();
    // The file must be the same to the byte after the refusal, so the error has to arise before
    // anything is written.
    EXPECT_EQ(read_file(home / c.file), c.content);
    EXPECT_EQ(read_app_mcp_servers(home, c.app).has_value(), c.readable) << c.content;
    // The path must be free again: further down a directory is made at .cursor/mcp.json, which
    // would fail if a file still stood there.
    fs::remove(home / c.file);
  }
  // Something that is not a file at the path is not mistaken for a missing one.
  fs::create_directories(home / ".cursor/mcp.json");
  auto w = write("cursor", "s", "stdio", stdio_spec());
  ASSERT_FALSE(w.has_value());
  EXPECT_NE(w.error().text().find("无法读取"), std::string::npos) << w.error();
  // An unsupported app already fails when its path is looked up, before a file is opened.
  EXPECT_FALSE(write("grok-cli", "s", "stdio", stdio_spec()).has_value());
}

// What may stand at an agent's file instead of a regular one: a named pipe or a link to
// /dev/zero no longer holds the reader (or fills memory), a file past the bound is refused
// unread, and a link to a regular file is read as that file.
TEST_F(McpFiles, CraftedFilesAreRefusedAtOnceAndLinksToFilesAreRead) {
  using quillmoth::testing::Crafted;
  const std::string gemini = R"({"mcpServers": {"docs": {"command": "npx"}}})";
  struct Case {
    Crafted kind;
    std::string error;  // empty: read, with `servers` entries
    std::size_t servers;
  };
  // The size in the over_limit message has one decimal, so a file slightly past the bound still
  // shows as 8.0 MB. A dangling link counts as a missing file: reading gives no servers and
  // writing succeeds.
  const Case cases[] = {
      {Crafted::fifo, "：不是普通文件（命名管道），已拒绝读取", 0},
      {Crafted::dev_zero_link, "：不是普通文件（字符设备），已拒绝读取", 0},
      {Crafted::over_limit, "：文件大小为 8.0 MB，超过配置文件的上限 8 MB；请缩减该文件后重试。", 0},
      {Crafted::directory, "：Is a directory (os error 21)", 0},
      {Crafted::dangling_link, "", 0},
      {Crafted::regular, "", 1},
      {Crafted::link_to_regular, "", 1},
  };
  const fs::path file = home / ".gemini/settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(quillmoth::testing::crafted_name(c.kind)));
    quillmoth::testing::craft_file(file, c.kind, kMaxAgentConfigBytes, gemini);
    // Both calls are timed together, since a refusal has to come from the kind or size of the file
    // and not after a long read.
    const auto start = std::chrono::steady_clock::now();
    // Reading goes first, because a successful write adds the entry s and would change the number
    // of servers the row expects.
    auto servers = read_app_mcp_servers(home, "gemini-cli");
    auto written = write("gemini-cli", "s", "stdio", stdio_spec());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    if (c.error.empty()) {
      ASSERT_TRUE(servers.has_value()) << servers.error();
      EXPECT_EQ(servers->size(), c.servers);
      EXPECT_TRUE(written.has_value()) << written.error();
    } else {
      ASSERT_FALSE(servers.has_value());
      EXPECT_EQ(servers.error(), "无法读取 " + file.string() + c.error);
      EXPECT_FALSE(written.has_value());
    }
    // The whole folder goes, link or directory included, so that the next kind is made at a free
    // path.
    fs::remove_all(home / ".gemini");
  }
}

TEST_F(McpFiles, CodexEntriesAreTablesUnderTheirExactName) {
  const fs::path file = home / ".codex/config.toml";
  write_file(file, "# my settings\nmodel = \"gpt\"  # keep\n\n[profiles.x]\nmodel = \"o\"\n");
  // The dot makes this name a hard case: without quotes in the header, TOML would read it as a
  // table b inside a table a.
  ASSERT_TRUE(write("codex", "a.b", "stdio", stdio_spec()));
  ASSERT_TRUE(write("codex", "web", "sse", http_spec()));
  const std::string text = read_file(file);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test: the
  // comments, the spacing and the unrelated table come through unchanged, and new entries follow
  // them.
  EXPECT_EQ(text.rfind("# my settings\nmodel = \"gpt\"  # keep\n\n[profiles.x]\nmodel = \"o\"\n", 0), 0u) << text;
  EXPECT_NE(text.find("[mcp_servers.\"a.b\"]\ncommand = \"npx\"\nargs = [\"-y\", \"@scope/server\"]\ncwd = \"/srv\"\n"),
            std::string::npos) << text;
  EXPECT_NE(text.find("[mcp_servers.\"a.b\".env]\nA = \"1\"\nTOKEN = \"t\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[mcp_servers.web.http_headers]\nAuthorization = \"Bearer x\"\n"), std::string::npos) << text;

  auto back = read_app_mcp_servers(home, "codex");
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].name, "a.b");
  EXPECT_EQ((*back)[0].spec, stdio_spec());
  EXPECT_EQ((*back)[1].transport, "http");  // sse and http are written alike
  // The headers went out as http_headers and come back in the same field of the spec, so the whole
  // record compares equal.
  EXPECT_EQ((*back)[1].spec, http_spec());

  // Replacing drops the old sub-tables; removing leaves the rest as it was.
  McpServerSpec plain;
  plain.command = "other";
  ASSERT_TRUE(write("codex", "a.b", "stdio", plain));
  // TOKEN stood only in the env sub-table of the old entry, so its absence shows that the
  // sub-table was removed along with the entry.
  EXPECT_EQ(read_file(file).find("TOKEN"), std::string::npos);
  ASSERT_TRUE(write("codex", "a.b", "stdio", std::nullopt));
  ASSERT_TRUE(write("codex", "web", "http", std::nullopt));
  EXPECT_EQ(read_file(file).rfind("# my settings\nmodel = \"gpt\"  # keep\n\n[profiles.x]\nmodel = \"o\"\n", 0), 0u);
  EXPECT_TRUE(read_app_mcp_servers(home, "codex")->empty());
}

TEST_F(McpFiles, CodexReadingSkipsInlineEntries) {
  // Each entry tries one rule: inl is inline, dot uses dotted keys, z has an empty command, a
  // mixed array and an inline env, y has headers in place of http_headers, and none has nothing to
  // start or reach. Only inl is skipped, which leaves four of the five.
  write_file(home / ".codex/config.toml",
             "[mcp_servers]\ninl = { command = \"x\" }\ndot.url = \"http://d\"\n"
             "[mcp_servers.z]\ncommand = \"\"\nargs = [\"a\", 1]\nenv = { A = \"1\" }\n"
             "[mcp_servers.y]\nurl = \"http://y\"\n[mcp_servers.y.headers]\nH = \"v\"\n"
             "[mcp_servers.none]\ncwd = \"/x\"\n");
  auto r = read_app_mcp_servers(home, "codex");
  ASSERT_TRUE(r.has_value()) << r.error();
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ((*r)[0].name, "dot");  // dotted keys make a table too; file order
  EXPECT_EQ((*r)[0].transport, "http");
  EXPECT_EQ((*r)[1].name, "z");
  // An empty string is still a present command, so this is not the same as none.
  EXPECT_EQ((*r)[1].spec.command, "");
  EXPECT_EQ((*r)[1].spec.args, std::vector<std::string>{"a"});
  EXPECT_TRUE((*r)[1].spec.env.empty());
  EXPECT_EQ((*r)[2].transport, "http");
  EXPECT_EQ((*r)[2].spec.headers.at("H"), "v");
  // An entry with only a cwd is listed as stdio here; the same members in a JSON agent's file
  // would be dropped.
  EXPECT_EQ((*r)[3].transport, "stdio");
  // Removal from a missing file creates it empty.
  fs::remove(home / ".codex/config.toml");
  // There is no mcp_servers table to edit, so the empty document is written out as it is.
  ASSERT_TRUE(write("codex", "q", "stdio", std::nullopt));
  EXPECT_EQ(read_file(home / ".codex/config.toml"), "");
}

// An entry written by hand as an inline table or as dotted keys is still that server's
// entry: saving replaces it with a table and removing takes its lines out.
TEST_F(McpFiles, CodexEntriesWrittenInlineAreReplacedWhole) {
  const fs::path file = home / ".codex/config.toml";
  write_file(file, "[mcp_servers]\ninl = { command = \"x\" }\ndot.command = \"y\"\ndot.args = [\"a\"]\n# tail\n");
  McpServerSpec plain;
  plain.command = "npx";
  // The reader would not list inl in its present form, but the writer must still find it;
  // otherwise the name would be defined twice.
  ASSERT_TRUE(write("codex", "inl", "stdio", plain));
  ASSERT_TRUE(write("codex", "dot", "stdio", std::nullopt));
  // The two dot lines are one entry and go together. The emptied [mcp_servers] header stays, and
  // so does the comment at the end.
  EXPECT_EQ(read_file(file), "[mcp_servers]\n\n[mcp_servers.inl]\ncommand = \"npx\"\n\n# tail\n");
  auto back = read_app_mcp_servers(home, "codex");
  ASSERT_TRUE(back.has_value()) << back.error();
  ASSERT_EQ(back->size(), 1u);
  // As a table of its own, inl is now visible to the reader.
  EXPECT_EQ(back->front().spec, plain);
}

TEST_F(McpFiles, LongNamesRoundTrip) {
  const std::string name(10000, 'n');
  for (auto app : kMcpApps) {
    // Each app keeps its own file, so every round expects exactly one server although the same
    // name is used throughout.
    ASSERT_TRUE(write(app, name, "stdio", stdio_spec())) << app;
    auto back = read_app_mcp_servers(home, app);
    ASSERT_TRUE(back.has_value()) << back.error();
    ASSERT_EQ(back->size(), 1u);
    EXPECT_EQ(back->front().name, name);
  }
}

// The Codex CLI itself reads the config.toml we write.
TEST_F(McpFiles, CodexCliListsTheServersWeWrite) {
  const fs::path codex = quillmoth::testing::codex_peer_program();
  // An empty path means that no codex program was found; the test then does not run.
  QM_SKIP_UNLESS_AVAILABLE(codex_cli, !codex.empty());
  ASSERT_TRUE(write("codex", "local.tool", "stdio", stdio_spec()));
  ASSERT_TRUE(write("codex", "remote", "http", http_spec()));
  const fs::path out = dirs.home / "codex-list.json";
  // CODEX_HOME points the CLI at the folder this test wrote. The single quotes keep paths with
  // spaces whole, and input from /dev/null means the command cannot wait for someone to type.
  const std::string cmd = "env CODEX_HOME='" + (home / ".codex").string() + "' '" + codex.string() +
                          "' mcp list --json > '" + out.string() + "' 2>/dev/null < /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // With exceptions turned off, output that is not JSON gives a discarded value. That is no array,
  // so the next line fails and prints what the CLI wrote.
  auto listed = json::parse(read_file(out), nullptr, false);
  ASSERT_TRUE(listed.is_array()) << read_file(out);
  std::map<std::string, json> by_name;
  // Indexing by name makes the checks independent of the order in which the CLI lists its servers.
  for (const auto& e : listed) by_name[e.value("name", "")] = e;
  ASSERT_TRUE(by_name.count("local.tool")) << listed.dump();
  // Finding the entry under this key shows that the CLI takes the quoted header as one name with a
  // dot in it, not as nested tables.
  const json& local = by_name["local.tool"]["transport"];
  EXPECT_EQ(local["command"], "npx");
  EXPECT_EQ(local["args"], json::array({"-y", "@scope/server"}));
  EXPECT_EQ(local["env"], json::parse(R"({"A":"1","TOKEN":"t"})"));
  EXPECT_EQ(local["cwd"], "/srv");
  ASSERT_TRUE(by_name.count("remote")) << listed.dump();
  EXPECT_EQ(by_name["remote"]["transport"]["url"], "https://example.com/mcp");
  EXPECT_EQ(by_name["remote"]["transport"]["http_headers"], json::parse(R"({"Authorization":"Bearer x"})"));
}

}  // namespace
}  // namespace quillmoth::workbench::mcp
