/*
 * Runs the Gemini writer against real files: a test puts a .env and a settings.json under the
 * fixture's home, calls write, preview or read_live, and compares the resulting text or parsed
 * JSON. The order of writes inside a test matters, because the first custom write records a
 * baseline in db and a later official write restores the files from it. Expected .env texts are
 * compared whole, so line order, quoting and line endings are part of what is pinned down.
 */
#include "workbench/providers/writers/gemini_writer.h"

#include <gtest/gtest.h>

#include "test_env.h"
#include "workbench/providers/provider_baselines.h"
#include "writer_test_fixture.h"

namespace quillmoth::workbench::providers {
namespace {

namespace fs = std::filesystem;
using quillmoth::testing::read_file;
using quillmoth::testing::write_file;

ProviderRecord custom_gemini() {
  return relay_provider("gemini-cli", "g1", "https://relay.example.com", "AIza-secret-4321", "gemini", "api_key");
}

ProviderRecord official_gemini() { return official_provider("gemini-cli", "gemini-official", "Google"); }

struct GeminiWriterTest : WriterTest {
  GeminiWriterTest() : WriterTest(make_gemini_writer()) {}
  // These initialisers run after the WriterTest base is constructed, so dirs.home already has its
  // value here.
  fs::path env = dirs.home / ".gemini" / ".env";
  fs::path settings = dirs.home / ".gemini" / "settings.json";

  // Parses the file anew on each call, so an assertion sees what the latest write left on disk.
  // Text that is not JSON throws.
  nlohmann::json json() { return nlohmann::json::parse(read_file(settings)); }
};

TEST_F(GeminiWriterTest, EnvKeepsTheUsersLinesAndSettingsKeepEverythingButTheLoginWord) {
  // CRLF input comes back as LF. Both GEMINI_API_KEY lines are rewritten where they stand, losing
  // "export" and the quotes, the model line goes because this provider sets no model, and the
  // missing base URL is appended.
  write_file(env,
             "# my keys\r\n\r\nHTTP_PROXY=http://p # not a comment\r\nexport GEMINI_API_KEY=old\r\n"
             "GEMINI_MODEL=gemini-old\r\nGEMINI_API_KEY='again'");
  const std::string user_settings = R"({"mcpServers": {"docs": {"command": "npx"}},
    "hooks": {"AfterTool": [{"command": "notify", "n": 1.0}]}, "ui": {"theme": "dark"}})";
  write_file(settings, user_settings);
  write(custom_gemini());
  EXPECT_EQ(read_file(env),
            "# my keys\n\nHTTP_PROXY=http://p # not a comment\nGEMINI_API_KEY=AIza-secret-4321\n"
            "GEMINI_API_KEY=AIza-secret-4321\nGOOGLE_GEMINI_BASE_URL=https://relay.example.com\n");
  // Built from the user's own text plus one member, so a change to mcpServers, hooks or ui would
  // fail the comparison.
  nlohmann::json expected = nlohmann::json::parse(user_settings);
  expected["security"]["auth"]["selectedType"] = "gemini-api-key";
  EXPECT_EQ(json(), expected);
  EXPECT_EQ(read_file(settings).back(), '\n');

  // A credential at the first write: official takes all three out and picks OAuth.
  auto baseline = read_provider_baseline(db, "gemini-cli").value();
  // The .env held a key at the first write, so the old key and model are stored as null instead of
  // "again" or "gemini-old". The null members make the official write below remove those lines.
  EXPECT_EQ(*baseline, (nlohmann::json{{"GEMINI_API_KEY", nullptr},
                                      {"GEMINI_MODEL", nullptr},
                                      {"GOOGLE_GEMINI_BASE_URL", nullptr},
                                      {"_quillmothExtraKeys", nlohmann::json::array()},
                                      {"selectedAuthType", nullptr}}));
  write(official_gemini());
  EXPECT_EQ(read_file(env), "# my keys\n\nHTTP_PROXY=http://p # not a comment\n");
  // operator[] gives null for a missing object and contains is false on null, so this holds
  // whether auth is left empty or is gone.
  EXPECT_FALSE(json()["security"]["auth"].contains("selectedType"));
  EXPECT_EQ(json()["hooks"], expected["hooks"]);
}

// With no key in .env, the first write records the user's model and login word, and the official
// write brings both back.
TEST_F(GeminiWriterTest, FirstBaselineRestoresTheUsersOwnLogin) {
  write_file(env, "GEMINI_MODEL=gemini-2.5-pro\n");
  write_file(settings, R"({"security": {"auth": {"selectedType": " oauth-personal "}}})");
  ProviderRecord p = custom_gemini();
  p.model = "my model";
  // The extra GEMINI_MODEL loses to p.model. NO_PROXY is written after the provider's own
  // variables and must disappear again with the official write.
  p.config.extra_env = {{"GEMINI_MODEL", "ignored"}, {"NO_PROXY", "localhost"}};
  write(p);
  // The model keeps its original line and is quoted because its value contains a space.
  EXPECT_EQ(read_file(env),
            "GEMINI_MODEL='my model'\nGEMINI_API_KEY=AIza-secret-4321\nGOOGLE_GEMINI_BASE_URL=https://relay.example.com\n"
            "NO_PROXY=localhost\n");
  write(official_gemini());
  EXPECT_EQ(read_file(env), "GEMINI_MODEL=gemini-2.5-pro\n");
  // The login word comes back without the blanks that surrounded it in the user's file.
  EXPECT_EQ(json()["security"]["auth"]["selectedType"], "oauth-personal");

  // An API-key login together with a key in .env at the first write counts as custom.
  fs::remove_all(env.parent_path());
  // Dropping the stored state makes the next write count as a first write, so it records a new
  // baseline from the files below.
  ASSERT_TRUE(db.exec("DELETE FROM provider_state").has_value());
  // An empty value is enough for the key to count as present. Were it ignored, the official write
  // would have a reason to bring "gemini-api-key" back.
  write_file(env, "GEMINI_API_KEY=\n");
  write_file(settings, R"({"security": {"auth": {"selectedType": "gemini-api-key"}}})");
  write(custom_gemini());
  write(official_gemini());
  EXPECT_EQ(read_file(env), "");
  EXPECT_EQ(json()["security"]["auth"]["selectedType"], "oauth-personal");
}

// Both files are compared after each refusal, so a fault in one file or in the provider must be
// found before the other file is touched.
TEST_F(GeminiWriterTest, BadInputIsRefusedBeforeAnyFileIsWritten) {
  const std::string user_env = "A=1\n";
  struct Case {
    std::string settings;
    std::string error;
    ProviderRecord provider;
  } cases[] = {
      {"{\"security\": ", "Gemini settings.json 无法解析：", custom_gemini()},
      {"[]", "Gemini settings.json 的根节点必须是 JSON 对象。", custom_gemini()},
      {R"({"security": "on"})", "Gemini settings.json 中的 security 必须是对象。", custom_gemini()},
      {R"({"security": {"auth": 1}})", "Gemini settings.json 中的 security.auth 必须是对象。", custom_gemini()},
      {"{\"x\": \"caf\xe9\"}", "Gemini settings.json 不是有效的 UTF-8 文本", custom_gemini()},
      {"{}", "环境变量 GEMINI_API_KEY 的值不能包含换行符。", [] {
         auto p = custom_gemini();
         // .env holds one variable per line, so this value would turn into two lines and set the
         // base URL as well.
         p.api_key = "x\nGOOGLE_GEMINI_BASE_URL=https://evil";
         return p;
       }()},
      {"{}", "环境变量 EXTRA 的值不能包含换行符。", [] {
         auto p = custom_gemini();
         // A lone carriage return is refused like a newline, and the message names the variable
         // concerned.
         p.config.extra_env = {{"EXTRA", "a\rb"}};
         return p;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    write_file(env, user_env);
    write_file(settings, c.settings);
    auto r = try_write(c.provider);
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, since a parse failure goes on with the parser's own reason.
    EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error();
    EXPECT_EQ(read_file(env), user_env);
    EXPECT_EQ(read_file(settings), c.settings);
  }
  // Without a login word to set, a security of another type is left alone.
  write_file(settings, R"({"security": "on"})");
  write(official_gemini());
  EXPECT_EQ(json()["security"], "on");
  // A .env that is not UTF-8 is refused too.
  write_file(env, "GEMINI_API_KEY=\xff\n");
  EXPECT_TRUE(try_write(custom_gemini()).error().text().starts_with("Gemini .env 不是有效的 UTF-8 文本"));
}

// The mark must not become part of the first variable's name, or the old key would be missed and a
// second line appended. In .env the mark itself is kept.
TEST_F(GeminiWriterTest, FilesSavedWithAByteOrderMarkAreReadAsTheirText) {
  const std::string bom = "\xEF\xBB\xBF";
  write_file(env, bom + "GEMINI_API_KEY=old\r\nA=1\r\n");
  write_file(settings, bom + R"({"ui": {"theme": "dark"}})");
  EXPECT_EQ(writer->read_live(dirs.home)->api_key, "old");
  write(custom_gemini());
  EXPECT_EQ(read_file(env), bom + "GEMINI_API_KEY=AIza-secret-4321\nA=1\nGOOGLE_GEMINI_BASE_URL=https://relay.example.com\n");
  EXPECT_EQ(json()["ui"]["theme"], "dark");
  EXPECT_EQ(json()["security"]["auth"]["selectedType"], "gemini-api-key");
}

TEST_F(GeminiWriterTest, PreviewOfAMissingFolderShowsOnlyTheProvidersLines) {
  ProviderRecord p = custom_gemini();
  p.model = "gemini-2.5-flash";
  auto preview = writer->preview(p, dirs.home);
  ASSERT_TRUE(preview.has_value()) << preview.error();
  ASSERT_EQ(preview->size(), 2u);
  EXPECT_EQ((*preview)[0].path, env.string());
  EXPECT_EQ((*preview)[0].format, "env");
  // The preview masks the key but keeps its last four characters, so "AIza-secret-4321" ends in
  // 4321.
  EXPECT_EQ((*preview)[0].content,
            "GEMINI_API_KEY=••••••••4321\nGEMINI_MODEL=gemini-2.5-flash\nGOOGLE_GEMINI_BASE_URL=https://relay.example.com\n");
  EXPECT_EQ((*preview)[1].format, "json");
  // The preview text has no final newline, unlike the file that a write produces.
  EXPECT_EQ((*preview)[1].content,
            "{\n  \"security\": {\n    \"auth\": {\n      \"selectedType\": \"gemini-api-key\"\n    }\n  }\n}");
  EXPECT_FALSE(fs::exists(env.parent_path()));
}

// The host case shows two treatments of one URL: the name is the lower-case host without its port,
// while base_url keeps its case and port and loses only the trailing slashes. "local" has no host
// and gets the fallback name, and settings that are not JSON do not stop the read.
TEST_F(GeminiWriterTest, LiveReadNamesTheEndpoint) {
  struct Case {
    std::string env, settings;
    std::string name, base_url, auth_mode;
    bool custom;
  } cases[] = {
      {"GEMINI_API_KEY=k\n", "{}", "Google Gemini API", std::string(kGeminiPublicEndpoint), "api_key", true},
      {"", R"({"security":{"auth":{"selectedType":"gemini-api-key"}}})", "当前 Gemini 登录", "", "api_key", false},
      {"GOOGLE_GEMINI_BASE_URL=https://GW.example:9/v1//\n", "{}", "gw.example", "https://GW.example:9/v1", "api_key",
       true},
      {"GOOGLE_GEMINI_BASE_URL=local\n", "not json", "本机 Gemini 配置", "local", "api_key", true},
      {"", "{}", "当前 Gemini 登录", "", "official_oauth", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + c.settings);
    write_file(env, c.env);
    write_file(settings, c.settings);
    auto s = writer->read_live(dirs.home);
    EXPECT_EQ(s->name, c.name);
    EXPECT_EQ(s->base_url, c.base_url);
    EXPECT_EQ(s->auth_mode, c.auth_mode);
    EXPECT_EQ(s->custom, c.custom);
  }
  write_file(env, "GEMINI_API_KEY=k\n");
  write_file(settings, "{}");
  // The hash covers the values as found: base_url stays empty here, although the first case above
  // reports the public endpoint for the same .env.
  EXPECT_EQ(writer->read_live(dirs.home)->hash,
            sha256_hex("{\"api_key\":\"k\",\"base_url\":\"\",\"model\":null,\"selected_type\":null}"));
}

}  // namespace
}  // namespace quillmoth::workbench::providers
