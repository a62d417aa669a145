/*
 * Drives the Codex writer through whole provider switches on files under the fixture's home, then
 * checks the bytes, the parsed TOML or JSON, and the live snapshot. Most tests put a config.toml
 * in place, call the fixture's write or try_write, and read the result back from disk. The
 * fixture's database is shared state: the first write stores the user's original top-level values
 * as a baseline, and a later official write restores from it, so the order of writes within a test
 * matters. Refusal tests also check that the file on disk is unchanged.
 */
#include "workbench/providers/writers/codex_writer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "base/util/regular_file_read.h"
#include "crafted_files.h"
#include "fake/known_folders_fake.h"
#include "test_env.h"
#include "workbench/providers/provider_baselines.h"
#include "workbench/providers/writers/default_writers.h"
#include "workbench/toml_edit.h"
#include "writer_test_fixture.h"

namespace quillmoth::workbench::providers {
namespace {

namespace fs = std::filesystem;
using quillmoth::testing::read_file;
using quillmoth::testing::write_file;

constexpr const char* kId = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
// The same id with the prefix and underscores, spelled out instead of computed with
// codex_provider_key, so a change to the key scheme makes these tests fail.
constexpr const char* kKey = "quillmoth_1b4e28ba_2fa1_11d2_883f_0016d3cca427";

// A user's file with comments everywhere, a built-in provider named at the top, a
// provider of their own, MCP servers and projects.
constexpr const char* kUserConfig = R"(# my codex settings
model = "gpt-5"   # the default model
model_provider = "openai"
approval_policy = "on-request"

[model_providers.mine]   # my own gateway
name = "Mine"
base_url = "https://mine.example.com/v1"
wire_api = "responses"

[mcp_servers.docs]
command = "npx"
args = ["-y", "docs-server"]  # pinned

[projects."/home/me/src"]
trust_level = "trusted"
)";

// The API key matters to the preview test: its last four characters, 1234, must stay visible in
// the mask, while the word "secret" in its middle must not appear.
ProviderRecord codex_custom(std::string id = kId) {
  ProviderRecord p = relay_provider("codex", std::move(id), "https://relay.example.com/v1", "sk-relay-secret-1234",
                                    "responses", "bearer_token");
  // A set model replaces the user's top-level one; a test that wants the user's model kept has to
  // reset this field.
  p.model = "gpt-5-codex";
  return p;
}

ProviderRecord codex_official() { return official_provider("codex", "codex-official", "ChatGPT"); }

// The base is constructed before the path members, so dirs is ready when they are initialized. The
// writer gets no CODEX_HOME function, which is why both paths sit in ".codex" under the home.
struct CodexWriterTest : WriterTest {
  CodexWriterTest() : WriterTest(std::make_shared<CodexWriter>()) {}
  fs::path config = dirs.home / ".codex" / "config.toml";
  fs::path auth = dirs.home / ".codex" / "auth.json";

  // Parses the file anew on each call; a table taken before a write does not show what that write
  // did.
  toml::table values() { return toml::parse(read_file(config)); }
};

TEST_F(CodexWriterTest, SwitchingAwayAndBackLeavesTheUsersFileByteForByte) {
  // The second round puts a UTF-8 byte order mark in front of the same text. It must survive both
  // the edits and the restore.
  for (std::string original : {std::string(kUserConfig), std::string("\xEF\xBB\xBF") + kUserConfig}) {
    SCOPED_TRACE(original.substr(0, 3));
    fs::remove_all(config.parent_path());
    // With the file and the stored state both gone, the next write takes its baseline from this
    // round's text instead of reusing the one from the round before.
    ASSERT_TRUE(db.exec("DELETE FROM provider_state").has_value());
    write_file(config, original);

    write(codex_custom());
    auto v = values();
    EXPECT_EQ(v["model_provider"].value<std::string>(), kKey);
    EXPECT_EQ(v["model"].value<std::string>(), "gpt-5-codex");
    // Points into v, so it must not be used once v is assigned again below.
    auto* table = v["model_providers"][kKey].as_table();
    ASSERT_TRUE(table);
    EXPECT_EQ((*table)["base_url"].value<std::string>(), "https://relay.example.com/v1");
    EXPECT_EQ((*table)["wire_api"].value<std::string>(), "responses");
    // The left side is an optional: a missing key gives none, which differs from false, so the
    // table has to state the value explicitly.
    EXPECT_EQ((*table)["requires_openai_auth"].value<bool>(), false);
    EXPECT_EQ((*table)["experimental_bearer_token"].value<std::string>(), "sk-relay-secret-1234");
    EXPECT_EQ(v["model_providers"]["mine"]["base_url"].value<std::string>(), "https://mine.example.com/v1");

    // A second custom provider replaces the first one's table; the user's stays.
    write(codex_custom("22222222-0000-0000-0000-000000000000"));
    v = values();
    EXPECT_FALSE(v["model_providers"].as_table()->contains(kKey));
    EXPECT_TRUE(v["model_providers"]["quillmoth_22222222_0000_0000_0000_000000000000"].is_table());
    EXPECT_TRUE(v["model_providers"]["mine"].is_table());

    // Back to the ChatGPT login: the baseline puts model and the built-in provider back.
    write(codex_official());
    // Comparing whole texts also covers what parsing would hide: the comment after the model line,
    // spacing, table order and the byte order mark.
    EXPECT_EQ(read_file(config), original);
  }
}

TEST_F(CodexWriterTest, CrlfFilesKeepTheirLineEnds) {
  std::string crlf = "model = \"gpt-5\"\r\n\r\n[mcp_servers.a]\r\ncommand = \"a\"\r\n";
  write_file(config, crlf);
  write(codex_custom());
  std::string text = read_file(config);
  // Lines the writer adds must follow the file's own style, so every line feed needs a carriage
  // return before it. The check on i keeps i - 1 from wrapping around at the start of the text.
  for (std::size_t i = text.find('\n'); i != std::string::npos; i = text.find('\n', i + 1)) {
    ASSERT_GT(i, 0u);
    EXPECT_EQ(text[i - 1], '\r') << text;
  }
  write(codex_official());
  // The user's bytes come back whole; the editor may leave the blank separator line it
  // added before the provider's table.
  std::string back = read_file(config);
  EXPECT_TRUE(back.starts_with(crlf)) << back;
  // The min keeps substr from throwing when the text is shorter than the original. An empty rest
  // passes too, since find_first_not_of then gives npos.
  EXPECT_EQ(back.substr(std::min(back.size(), crlf.size())).find_first_not_of("\r\n"), std::string::npos) << back;
}

// A null in the baseline means that the official switch removes the key. A managed name must not
// be kept, because its table is deleted on that switch and the name would point at nothing; a
// built-in name such as "openai" needs no table and can be restored.
TEST_F(CodexWriterTest, BaselineDropsAUsersOwnOrManagedProviderButKeepsABuiltInOne) {
  struct Case {
    std::string file;
    nlohmann::json model_provider;
  } cases[] = {
      {"model_provider = \"openai\"\n", "openai"},
      {"model_provider = \"mine\"\n[model_providers.mine]\nbase_url = \"https://m\"\n", nullptr},
      {"model_provider = \"quillmoth_old\"\n", nullptr},
      {"model_provider = \"  \"\n", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    // Works on the text alone, so these cases need neither a file nor the database.
    EXPECT_EQ(codex_first_baseline(c.file)["modelProvider"], c.model_provider);
  }
  // A user's provider named at the first write: official removes model_provider, the
  // user's table stays.
  write_file(config, cases[1].file);
  write(codex_custom());
  write(codex_official());
  auto v = values();
  EXPECT_FALSE(v.contains("model_provider"));
  EXPECT_EQ(v["model_providers"]["mine"]["base_url"].value<std::string>(), "https://m");
  // The file had no model or effort either, so all three are stored as null rather than left out.
  EXPECT_EQ(*read_provider_baseline(db, "codex").value(),
            (nlohmann::json{{"model", nullptr}, {"modelProvider", nullptr}, {"reasoningEffort", nullptr}}));
}

// An unset model and an unset effort behave differently: "keep-me" stays in the file because the
// provider names no model, while the "high" effort is removed because the provider gives none.
TEST_F(CodexWriterTest, ProviderTableFollowsAuthModeEffortAndHeaders) {
  write_file(config, "model = \"keep-me\"\nmodel_reasoning_effort = \"high\"\n");
  ProviderRecord p = codex_custom();
  p.model.reset();
  p.auth_mode = "env_key";
  // The quotes inside the value must be escaped in the TOML and come back unchanged, both in the
  // parsed table and in the live read.
  p.config.http_headers = {{"X-Team", "core"}, {"x-trace", "on \"yes\""}};
  write(p);
  auto v = values();
  EXPECT_EQ(v["model"].value<std::string>(), "keep-me");
  EXPECT_FALSE(v.contains("model_reasoning_effort"));
  auto& t = *v["model_providers"][kKey].as_table();
  EXPECT_EQ(t["env_key"].value<std::string>(), "OPENAI_API_KEY");
  EXPECT_FALSE(t.contains("experimental_bearer_token"));
  EXPECT_EQ(t["http_headers"]["x-trace"].value<std::string>(), "on \"yes\"");

  // Reads back what was just written: the provider's fields come from its table, the model from
  // the top level of the file.
  auto live = writer->read_live(dirs.home);
  EXPECT_TRUE(live->custom);
  EXPECT_EQ(live->auth_mode, "env_key");
  EXPECT_EQ(live->config.env_key, "OPENAI_API_KEY");
  EXPECT_EQ(live->config.http_headers, p.config.http_headers);
  EXPECT_EQ(live->name, "Relay");
  EXPECT_EQ(live->model, "keep-me");

  p.config.reasoning_effort = "low";
  p.auth_mode = "bearer_token";
  // In bearer mode an empty key is still written as an empty string. A missing entry would give
  // none here and fail the comparison.
  p.api_key = "";
  write(p);
  v = values();
  EXPECT_EQ(v["model_reasoning_effort"].value<std::string>(), "low");
  EXPECT_EQ(v["model_providers"][kKey]["experimental_bearer_token"].value<std::string>(), "");
}

// The endpoint loses its outer spaces and both trailing slashes, and the token is trimmed, but the
// header value " b " keeps its spaces. With no name in the table, the table's key "p" serves as
// the name.
TEST_F(CodexWriterTest, LiveReadTrimsTheEndpointAndHashesOnlyConfigToml) {
  write_file(config, std::string("model_provider = \"p\"\n[model_providers.p]\nbase_url = \"  https://h.example/v1// \"\n"
                                 "experimental_bearer_token = \" tok \"\n[model_providers.p.http_headers]\nA = \" b \"\n"));
  auto live = writer->read_live(dirs.home);
  EXPECT_TRUE(live->custom);
  EXPECT_EQ(live->base_url, "https://h.example/v1");
  EXPECT_EQ(live->name, "p");
  EXPECT_EQ(live->api_key, "tok");
  EXPECT_EQ(live->auth_mode, "bearer_token");
  // Pins the exact text that is hashed: compact JSON with sorted keys and null for absent values.
  // Adding, renaming or reordering a field would change the hash of a config nobody touched.
  EXPECT_EQ(live->hash, sha256_hex("{\"api_key\":\"tok\",\"auth_mode\":\"bearer_token\",\"base_url\":\"https://h.example/v1\","
                                   "\"env_key\":null,\"http_headers\":{\"A\":\" b \"},\"model\":null,"
                                   "\"model_provider\":\"p\",\"reasoning_effort\":null}"));
  EXPECT_FALSE(live->stale_auth_warning);

  // A ChatGPT login with an API key beside it raises the warning, yet the hash stays the same, so
  // a change to auth.json alone does not count as a change of provider.
  write_file(auth, R"({"tokens": {"id_token": "x"}, "OPENAI_API_KEY": "sk-old"})");
  auto warned = writer->read_live(dirs.home);
  EXPECT_TRUE(warned->stale_auth_warning);
  EXPECT_EQ(warned->hash, live->hash);

  // A blank endpoint, an inline provider table or a broken file: the ChatGPT login.
  for (const char* text : {"model_provider = \"p\"\n[model_providers.p]\nbase_url = \" \"\n",
                           "model_provider = \"p\"\nmodel_providers = { p = { base_url = \"https://x\" } }\n",
                           "model_provider = \"p\"\n[model_providers.p\n", "\xff\xfe"}) {
    write_file(config, text);
    auto o = writer->read_live(dirs.home);
    EXPECT_FALSE(o->custom) << text;
    EXPECT_EQ(o->name, "ChatGPT 官方登录");
    EXPECT_EQ(o->auth_mode, "official_oauth");
  }
}

// Either non-empty tokens or an auth_mode of ChatGPT marks a login. A key without one may be the
// user's only credential and stays; the same goes for a file that does not parse.
TEST_F(CodexWriterTest, OfficialSwitchClearsALeftoverKeyOnlyBesideAChatGptLogin) {
  struct Case {
    const char* auth;
    bool cleaned;
  } cases[] = {
      {R"({"tokens":{"a":1},"OPENAI_API_KEY":"sk-x","last_refresh":"t"})", true},
      {R"({"auth_mode":"ChatGPT","OPENAI_API_KEY":"sk-x"})", true},
      {R"({"OPENAI_API_KEY":"sk-x"})", false},
      {R"({"tokens":{},"OPENAI_API_KEY":"   "})", false},
      {R"(not json)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    write_file(auth, c.auth);
    // Narrow permissions are set first so that the check at the end can tell whether the rewrite
    // kept them.
    fs::permissions(auth, fs::perms::owner_read | fs::perms::owner_write);
    write(codex_official());
    std::string after = read_file(auth);
    if (!c.cleaned) {
      EXPECT_EQ(after, c.auth);
      // Skips the parse below, which would throw on the case that is not JSON.
      continue;
    }
    auto j = nlohmann::json::parse(after);
    EXPECT_FALSE(j.contains("OPENAI_API_KEY"));
    EXPECT_EQ(after.back(), '\n');
    // A line feed, two spaces and a quote: the rewritten file is indented JSON, not one compact
    // line.
    EXPECT_NE(after.find("\n  \""), std::string::npos);
    EXPECT_EQ(fs::status(auth).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
}

// What may stand at config.toml instead of a regular file: the write refuses it at once
// with the reason, the live read (the drift check's) answers at once without it, and a
// dotfile manager's link to a regular file is written through.
TEST_F(CodexWriterTest, CraftedConfigFilesAreRefusedAtOnce) {
  using quillmoth::testing::Crafted;
  struct Case {
    Crafted kind;
    std::string error;  // empty: written
  };
  // The messages are compared in full, so each kind of file must be named with its own reason. The
  // link is the only case that is written.
  const Case cases[] = {
      {Crafted::fifo, "无法读取 Codex config.toml：不是普通文件（命名管道），已拒绝读取"},
      {Crafted::dev_zero_link, "无法读取 Codex config.toml：不是普通文件（字符设备），已拒绝读取"},
      {Crafted::over_limit, "无法读取 Codex config.toml：文件大小为 8.0 MB，超过配置文件的上限 8 MB；请缩减该文件后重试。"},
      {Crafted::directory, "无法读取 Codex config.toml：Is a directory"},
      {Crafted::link_to_regular, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(quillmoth::testing::crafted_name(c.kind)));
    quillmoth::testing::craft_file(config, c.kind, kMaxAgentConfigBytes, kUserConfig);
    // Opening a pipe without a writer can block, and /dev/zero never ends, so the time limit
    // covers the live read and the write together.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(writer->read_live(dirs.home).has_value());
    auto r = try_write(codex_custom());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      // Replacing config.toml itself by a rename would turn the link into a regular file; the new
      // text has to land in the file it points to.
      EXPECT_TRUE(fs::is_symlink(config));
      EXPECT_NE(read_file(config).find("[mcp_servers.docs]"), std::string::npos);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
    // Removes a link without following it and also clears the folder case, leaving the path free
    // for the next kind.
    fs::remove_all(config);
  }
}

TEST_F(CodexWriterTest, BadFilesAreRefusedAndLeftUntouched) {
  // Only the start of each message is compared, as parser details may follow it. Four cases give
  // model_providers another shape: an inline table, a string, an array and an array of tables. In
  // the last case \xe9 is a lone Latin-1 byte, which is not valid UTF-8.
  struct Case {
    std::string file;
    std::string error_start;
  } cases[] = {
      {"model = \"a\"\n[broken\n", "Codex config.toml 无法解析："},
      {"model_providers = { mine = { base_url = \"https://m\" } }\n", "Codex config.toml 中的 model_providers 不是标准表"},
      {"model_providers = \"oops\"\n", "Codex config.toml 中的 model_providers 不是标准表"},
      {"model_providers = [1, 2]\n", "Codex config.toml 中的 model_providers 不是标准表"},
      {"[[model_providers]]\nname = \"x\"\n", "Codex config.toml 中的 model_providers 不是标准表"},
      {"model = \"caf\xe9\"\n[mcp_servers.x]\ncommand = \"x\"\n", "Codex config.toml 不是有效的 UTF-8 文本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(config, c.file);
    auto r = try_write(codex_custom());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(c.error_start)) << r.error();
    EXPECT_EQ(read_file(config), c.file);
    // The preview must refuse the same inputs, so a user never sees a preview of a write that
    // cannot happen.
    auto preview = writer->preview(codex_custom(), dirs.home);
    EXPECT_FALSE(preview.has_value());
  }
  // A protocol Codex does not speak.
  write_file(config, kUserConfig);
  // The file is a valid one here, so the protocol alone causes the refusal.
  ProviderRecord chat = codex_custom();
  chat.protocol = "chat";
  EXPECT_EQ(try_write(chat).error(),
            "当前 Codex 只支持 Responses API；请编辑供应商协议后重试。");
  // A config.toml that cannot be read at all (here: a folder in its place).
  fs::remove(config);
  fs::create_directories(config);
  auto r = try_write(codex_custom());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text().starts_with("无法读取 Codex config.toml：")) << r.error();
  EXPECT_TRUE(fs::is_directory(config));
}

// No config.toml exists yet, so the preview is built from an empty document and must not create
// the folder. It must not store a baseline either: the first real write has to capture that from
// the file as it is then.
TEST_F(CodexWriterTest, PreviewMasksTheKeyAndWritesNothing) {
  auto preview = writer->preview(codex_custom(), dirs.home);
  ASSERT_TRUE(preview.has_value()) << preview.error();
  ASSERT_EQ(preview->size(), 1u);
  EXPECT_EQ((*preview)[0].path, config.string());
  EXPECT_EQ((*preview)[0].format, "toml");
  EXPECT_NE((*preview)[0].content.find("experimental_bearer_token = \"••••••••1234\""), std::string::npos)
      << (*preview)[0].content;
  EXPECT_EQ((*preview)[0].content.find("secret"), std::string::npos);
  EXPECT_FALSE(fs::exists(config.parent_path()));
  EXPECT_FALSE(read_provider_baseline(db, "codex").value());
}

TEST_F(CodexWriterTest, CodexHomeFromTheEnvironmentIsTheFileWritten) {
  fs::path elsewhere = quillmoth::testing::test_root() / "codex-home";
  // Declared before the writers because the Codex writer keeps a reference to it.
  platform::FakeKnownFolders folders;
  folders.home = dirs.home;
  folders.vars["CODEX_HOME"] = elsewhere.string();
  auto writers = default_provider_writers(folders);
  auto hash = writers->find("codex")->write(db, codex_custom(), dirs.home, dirs.backups);
  ASSERT_TRUE(hash.has_value()) << hash.error();
  EXPECT_TRUE(fs::exists(elsewhere / "config.toml"));
  EXPECT_FALSE(fs::exists(config));
  // The hash a write returns must equal that of a live read right after it, or an untouched config
  // would look changed.
  EXPECT_EQ(writers->find("codex")->read_live(dirs.home)->hash, *hash);
  // Codex ignores an empty CODEX_HOME; so do we.
  EXPECT_EQ(codex_config_dir(dirs.home, std::string()), dirs.home / ".codex");
}

}  // namespace
}  // namespace quillmoth::workbench::providers
