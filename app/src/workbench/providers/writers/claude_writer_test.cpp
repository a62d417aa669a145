#include "workbench/providers/writers/claude_writer.h"

#include <gtest/gtest.h>

#include "test_env.h"
#include "workbench/providers/provider_baselines.h"
#include "writer_test_fixture.h"

namespace quillmoth::workbench::providers {
namespace {

namespace fs = std::filesystem;
using quillmoth::testing::read_file;
using quillmoth::testing::write_file;

ProviderRecord custom(std::string auth_mode = "api_key") {
  return relay_provider("claude-code", "c1", "https://relay.example.com", "sk-ant-secret-9876", "anthropic",
                        std::move(auth_mode));
}

ProviderRecord official() { return official_provider("claude-code", "claude-official", "Claude"); }

struct ClaudeWriterTest : WriterTest {
  ClaudeWriterTest() : WriterTest(make_claude_writer()) {}
  fs::path settings = dirs.home / ".claude" / "settings.json";

  nlohmann::json env() { return nlohmann::json::parse(read_file(settings))["env"]; }
  nlohmann::json baseline() { return read_provider_baseline(db, "claude-code").value().value_or(nullptr); }
};

TEST_F(ClaudeWriterTest, OnlyProviderVariablesChangeAndHandEditedHooksSurvive) {
  // Hooks as a user left them by hand: odd spacing, a float, a big integer.
  write_file(settings, R"J({
    "permissions": {"allow": ["Bash(ls)"]},
    "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "notify \u00e9", "timeout": 1.0}]}],
              "x": 123456789012345678901234567890},
    "env": {"EDITOR": "vim", "ANTHROPIC_API_KEY": "old"}
  })J");
  write(custom());
  EXPECT_EQ(read_file(settings), R"J({
  "env": {
    "ANTHROPIC_API_KEY": "sk-ant-secret-9876",
    "ANTHROPIC_BASE_URL": "https://relay.example.com",
    "EDITOR": "vim"
  },
  "hooks": {
    "Stop": [
      {
        "hooks": [
          {
            "command": "notify é",
            "timeout": 1.0,
            "type": "command"
          }
        ]
      }
    ],
    "x": 123456789012345678901234567890
  },
  "permissions": {
    "allow": [
      "Bash(ls)"
    ]
  }
}
)J");
  write(custom("bearer_token"));
  EXPECT_EQ(env(), (nlohmann::json{{"ANTHROPIC_AUTH_TOKEN", "sk-ant-secret-9876"},
                                   {"ANTHROPIC_BASE_URL", "https://relay.example.com"},
                                   {"EDITOR", "vim"}}));
  // The baseline kept what was there before the first write; official puts it back.
  write(official());
  EXPECT_EQ(env(), (nlohmann::json{{"ANTHROPIC_API_KEY", "old"}, {"EDITOR", "vim"}}));
}

TEST_F(ClaudeWriterTest, ExtraVariablesAreRememberedAndTakenOutAgain) {
  write_file(settings, R"({"env": {"ANTHROPIC_MODEL": "claude-own"}})");
  ProviderRecord p = custom();
  p.config.extra_env = {{"ANTHROPIC_MODEL", "ignored"}, {"HTTPS_PROXY", "http://proxy"}};
  p.config.sonnet_model = "sonnet-x";
  write(p);
  EXPECT_FALSE(env().contains("ANTHROPIC_MODEL"));
  EXPECT_EQ(env()["HTTPS_PROXY"], "http://proxy");
  EXPECT_EQ(env()["ANTHROPIC_DEFAULT_SONNET_MODEL"], "sonnet-x");
  EXPECT_EQ(baseline()["_quillmothExtraKeys"], nlohmann::json::array({"HTTPS_PROXY"}));
  EXPECT_EQ(baseline()["ANTHROPIC_MODEL"], "claude-own");

  write(custom());
  EXPECT_FALSE(env().contains("HTTPS_PROXY"));
  EXPECT_FALSE(env().contains("ANTHROPIC_DEFAULT_SONNET_MODEL"));
  EXPECT_EQ(baseline()["_quillmothExtraKeys"], nlohmann::json::array());

  write(official());
  EXPECT_EQ(env(), (nlohmann::json{{"ANTHROPIC_MODEL", "claude-own"}}));
}

TEST_F(ClaudeWriterTest, ACustomEndpointAtTheFirstWriteLeavesANullBaseline) {
  write_file(settings, R"({"env": {"ANTHROPIC_BASE_URL": "https://other", "ANTHROPIC_AUTH_TOKEN": "t"}})");
  write(custom());
  const nlohmann::json stored = baseline();
  for (const auto& [name, value] : stored.items()) {
    if (name != "_quillmothExtraKeys") { EXPECT_TRUE(value.is_null()) << name; }
  }
  write(official());
  EXPECT_EQ(env(), nlohmann::json::object());
}

TEST_F(ClaudeWriterTest, AMissingFileGetsOnlyEnvAndThePreviewMatchesWithoutTheLineEnd) {
  auto preview = writer->preview(custom(), dirs.home);
  ASSERT_TRUE(preview.has_value()) << preview.error();
  EXPECT_EQ((*preview)[0].format, "json");
  EXPECT_NE((*preview)[0].content.find("\"ANTHROPIC_API_KEY\": \"••••••••9876\""), std::string::npos);
  EXPECT_FALSE(fs::exists(settings));
  write(custom());
  std::string written = read_file(settings);
  std::string masked = written;
  masked.replace(masked.find("sk-ant-secret-9876"), 18, "••••••••9876");
  EXPECT_EQ((*preview)[0].content + "\n", masked);
}

TEST_F(ClaudeWriterTest, BadFilesAreRefusedAndLeftUntouched) {
  struct Case {
    std::string file;
    std::string error;
    bool preview_fails;
  } cases[] = {
      {"{\"env\": {", "Claude settings.json 无法解析：", false},
      {"[1, 2]", "Claude settings.json 的根节点必须是 JSON 对象。", true},
      {"{\"env\": []}", "Claude settings.json 中的 env 必须是对象。", true},
      {"{\"hooks\": {}, \"note\": \"caf\xe9\"}", "Claude settings.json 不是有效的 UTF-8 文本", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(settings, c.file);
    auto r = try_write(custom());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error();
    EXPECT_EQ(read_file(settings), c.file);
    EXPECT_EQ(writer->preview(custom(), dirs.home).has_value(), !c.preview_fails);
  }
  EXPECT_FALSE(fs::exists(settings.parent_path() / "settings.json.quillmoth.bak"));
}

TEST_F(ClaudeWriterTest, LiveReadPicksTheCredentialAndNamesTheHost) {
  struct Case {
    std::string env;
    std::string auth_mode, api_key, base_url, name;
    bool custom;
  } cases[] = {
      {R"({"ANTHROPIC_API_KEY": "  ", "ANTHROPIC_AUTH_TOKEN": "tok"})", "auth_token", "tok", "", "Claude 官方登录", true},
      {R"({"ANTHROPIC_API_KEY": "k", "ANTHROPIC_AUTH_TOKEN": "tok"})", "api_key", "k", "", "Claude 官方登录", true},
      {R"({"ANTHROPIC_BASE_URL": " https://API.Example.COM:8443/v1// "})", "official_oauth", "",
       "https://API.Example.COM:8443/v1", "api.example.com", true},
      {R"({"ANTHROPIC_BASE_URL": "gateway"})", "official_oauth", "", "gateway", "本机 Claude 配置", true},
      {R"(null)", "official_oauth", "", "", "Claude 官方登录", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    write_file(settings, "{\"env\": " + c.env + "}");
    auto s = writer->read_live(dirs.home);
    EXPECT_EQ(s->auth_mode, c.auth_mode);
    EXPECT_EQ(s->api_key, c.api_key);
    EXPECT_EQ(s->base_url, c.base_url);
    EXPECT_EQ(s->name, c.name);
    EXPECT_EQ(s->custom, c.custom);
  }
  EXPECT_EQ(writer->read_live(dirs.home)->hash,
            sha256_hex("{\"api_key\":\"\",\"auth_mode\":\"official_oauth\",\"base_url\":\"\",\"haiku\":null,"
                       "\"model\":null,\"opus\":null,\"small_fast\":null,\"sonnet\":null}"));
}

}  // namespace
}  // namespace quillmoth::workbench::providers
