/*
 * Pins how provider records are read, masked, normalized and turned into JSON, mostly on plain
 * values with no store behind them. Input JSON goes through a strict reader that returns a Result,
 * while stored config text goes through a lenient one that falls back to an empty config. The last
 * test needs a real database: it inserts rows by hand, steps a SELECT over them and follows two of
 * them through the view reader into the JSON.
 */
#include "workbench/providers/provider_records.h"

#include <gtest/gtest.h>

#include "workbench_test_fixture.h"

namespace quillmoth::workbench::providers {
namespace {

using OJson = nlohmann::ordered_json;

// The tail is counted in characters, not bytes: the third key ends in five Chinese characters and
// keeps four of them whole. The dots do not grow or shrink with the key, and an empty key gets
// none.
TEST(ProviderRecords, MaskKeepsTheLastFourCharacters) {
  EXPECT_EQ(mask_api_key("sk-123456789abcd"), "••••••••abcd");
  EXPECT_EQ(mask_api_key("abc"), "••••••••abc");
  EXPECT_EQ(mask_api_key("key-密钥很长的"), "••••••••钥很长的");
  EXPECT_EQ(mask_api_key(""), "");
}

TEST(ProviderRecords, InputReaderTellsAbsentNullAndEmptyApart) {
  auto read = [](const char* text) { return read_provider_input_json(OJson::parse(text)); };
  const char* base = R"("app":"codex","kind":"custom","name":"N","baseUrl":"https://x")";
  auto absent = read((std::string("{") + base + "}").c_str());
  auto null = read((std::string("{") + base + R"(,"apiKey":null,"extra":[1]})").c_str());
  auto empty = read((std::string("{") + base + R"(,"apiKey":""})").c_str());
  ASSERT_TRUE(absent && null && empty);
  EXPECT_FALSE(absent->api_key);
  EXPECT_FALSE(null->api_key);
  EXPECT_EQ(empty->api_key, "");
  EXPECT_EQ(read(R"({"app":"codex","kind":"custom","name":"N"})").error(), "missing field `baseUrl`");
  EXPECT_FALSE(read(R"({"app":"codex","kind":"custom","name":1,"baseUrl":"x"})").has_value());
  EXPECT_FALSE(read((std::string("{") + base + R"(,"config":[]})").c_str()).has_value());
  // A null map is refused, although a null model, as in the next case, counts as absent.
  EXPECT_FALSE(read((std::string("{") + base + R"(,"config":{"extraEnv":null}})").c_str()).has_value());
  auto config = read((std::string("{") + base + R"(,"config":{"haikuModel":null,"envKey":"K"}})").c_str());
  ASSERT_TRUE(config.has_value()) << config.error();
  EXPECT_EQ(config->config->env_key, "K");
  EXPECT_FALSE(config->config->haiku_model);
}

TEST(ProviderRecords, ConfigTextIsAllOrNothingAndWrittenCompact) {
  // One member of the wrong type discards the whole config, the valid envKey included; a repeated
  // key does the same.
  EXPECT_EQ(parse_provider_config_json(R"({"haikuModel":1,"envKey":"K"})"), ProviderConfigExt{});
  EXPECT_EQ(parse_provider_config_json(R"({"envKey":"A","envKey":"B"})"), ProviderConfigExt{});
  EXPECT_EQ(parse_provider_config_json("not json"), ProviderConfigExt{});
  auto c = parse_provider_config_json(R"({"envKey":"OPENAI_API_KEY","extraEnv":{},"x":1})");
  EXPECT_EQ(serialize_provider_config_ext(c), R"({"envKey":"OPENAI_API_KEY"})");
  ProviderConfigExt full;
  full.opus_model = "o";
  full.haiku_model = "h";
  full.http_headers = {{"b", "2"}, {"a", "1"}};
  EXPECT_EQ(serialize_provider_config_ext(full), R"({"haikuModel":"h","opusModel":"o","httpHeaders":{"a":"1","b":"2"}})");
  EXPECT_EQ(serialize_provider_config_ext({}), "{}");
}

TEST(ProviderRecords, NormalizeTrimsAndDropsEmpties) {
  ProviderConfigExt c;
  c.haiku_model = "  \u3000";
  c.sonnet_model = " s ";
  // Trimming makes " K " collide with "K", and the entry already spelled that way wins; "E" goes
  // because its value is blank.
  c.extra_env = {{" K ", " v "}, {"E", "  "}, {"K", "first"}};
  auto n = normalize_config_ext(c);
  EXPECT_FALSE(n.haiku_model);
  EXPECT_EQ(n.sonnet_model, "s");
  EXPECT_EQ(n.extra_env, (std::map<std::string, std::string>{{"K", "first"}}));
}

TEST(ProviderRecords, ViewRowDerivesMaskActiveAndProbe) {
  testing::WorkbenchDirs dirs;
  auto db = dirs.open();
  ASSERT_TRUE(db.run("INSERT INTO providers(id, app, kind, name, api_key, config_json, last_probe_ok, created_at, "
                     "updated_at) VALUES ('a', 'codex', 'custom', 'A', '', '{\"haikuModel\":1}', 7, 1, 2), "
                     "('b', 'codex', 'custom', 'B', 'secret-key', '{}', 0, 1, 2)"));
  auto stmt = db.prepare(std::string("SELECT ") + kProviderViewColumns + " FROM providers WHERE id IN ('a','b') ORDER BY id");
  ASSERT_TRUE(*stmt->step());
  auto a = read_provider_view_row(*stmt, std::string("b"));
  ASSERT_TRUE(a.has_value()) << a.error();
  auto ja = provider_view_json(*a);
  EXPECT_TRUE(ja["maskedApiKey"].is_null());
  EXPECT_EQ(ja["hasApiKey"], false);
  EXPECT_EQ(ja["config"].dump(), "{}");
  // The stored 7 reads as true, so a successful probe is not tied to the value 1.
  EXPECT_EQ(ja["lastProbeOk"], true);
  EXPECT_EQ(ja["active"], false);
  ASSERT_TRUE(*stmt->step());
  auto b = read_provider_view_row(*stmt, std::string("b"));
  auto jb = provider_view_json(*b);
  EXPECT_EQ(jb["maskedApiKey"], "••••••••-key");
  EXPECT_EQ(jb["lastProbeOk"], false);
  EXPECT_EQ(jb["active"], true);
  EXPECT_EQ(jb.size(), 20u);
  EXPECT_EQ(jb.dump().find("secret"), std::string::npos);
  // SQLite keeps text that it cannot turn into a number, so the row now holds a sort_order of the
  // wrong type, and the reader must report that instead of yielding a default.
  ASSERT_TRUE(db.run("UPDATE providers SET sort_order = 'x' WHERE id = 'a'"));
  auto again = db.prepare(std::string("SELECT ") + kProviderViewColumns + " FROM providers WHERE id = 'a'");
  ASSERT_TRUE(*again->step());
  EXPECT_FALSE(read_provider_view_row(*again, std::nullopt).has_value());
}

}  // namespace
}  // namespace quillmoth::workbench::providers
