/*
 * Pins the row readers' exact error texts and checks that a written payload reads back equal.
 * Provider rows are fed both as raw text and as a parsed document, and the expected texts differ:
 * the text source reports line and column and meets members in written order, while the parsed one
 * has lost positions, order and duplicates. The last test goes through write_payload_text and
 * read_payload and compares the rows with their own operator==, so a field lost on either side
 * shows up.
 */
#include "workbench/backup/bundle_rows.h"

#include <gtest/gtest.h>

#include "workbench/backup/bundle_format.h"

namespace quillmoth::workbench::backup {
namespace {

// Holds the nine required members and none of the four optional ones. The closing brace is left
// off so that a case can append members first.
constexpr const char* kRow =
    R"({"id":"p1","app":"codex","kind":"custom","name":"N","baseUrl":"https://x","apiKey":"k","authMode":"default","configJson":"{}","sortOrder":3)";

// Reads one provider row from text (sealed bundles) or from a parsed document (plain
// ones); gives the error text or "ok".
std::string provider_from(const std::string& text, bool from_text) {
  // A failure of from_text is returned as it is; a failure of the row reader goes through
  // source->message, which adds the line and column.
  if (from_text) {
    auto source = RecordSource::from_text(text);
    if (!source) return source.error().text();
    auto r = read_provider_row(*source, source->root());
    return r ? "ok" : source->message(r.error());
  }
  // nlohmann::json sorts members by name and keeps one value per name. So {"sortOrder":"3","id":5}
  // fails on id here but on sortOrder when read from text, and a repeated name passes here but is
  // a duplicate field there.
  auto source = RecordSource::from_json(nlohmann::json::parse(text));
  auto r = read_provider_row(source, source.root());
  return r ? "ok" : source.message(r.error());
}

TEST(BundleProviderRow, ReaderTexts) {
  // Columns count from 1 and point at the last character of a wrong scalar: in {"sortOrder":3.0}
  // the value fills columns 14 to 16, so the error is at 16.
  struct Case {
    std::string json;
    std::string parsed, text;
  };
  // A std::string, because kRow is a pointer and the cases join texts with +.
  std::string row = kRow;
  // An array needs thirteen elements, optional ones included. Fourteen fail differently by source:
  // a parsed array knows its length, while the text reader stops after the thirteenth value and
  // reports column 55, where the extra 2 stands.
  std::vector<Case> cases = {
      {row + "}", "ok", "ok"},
      {row + R"(,"presetId":null,"model":"m","extra":{"a":[1]}})", "ok", "ok"},
      {R"({"app":"codex","kind":"custom","name":"N","baseUrl":"u","apiKey":"","authMode":"a","configJson":"{}","sortOrder":1})",
       "missing field `id`", "missing field `id` at line 1 column 115"},
      {R"({"ID":"p","id":"p","app":"a","kind":"k","name":"n","base_url":"u","apiKey":"","authMode":"a","configJson":"{}","sortOrder":1})",
       "missing field `baseUrl`", "missing field `baseUrl` at line 1 column 125"},
      {row + R"(,"name":"again"})", "ok", "duplicate field `name` at line 1 column 146"},
      {R"({"id":"p","name":null})", "invalid type: null, expected a string",
       "invalid type: null, expected a string at line 1 column 21"},
      {R"({"sortOrder":"3","id":5})", "invalid type: integer `5`, expected a string",
       "invalid type: string \"3\", expected i64 at line 1 column 16"},
      {R"({"sortOrder":3.0})", "invalid type: floating point `3.0`, expected i64",
       "invalid type: floating point `3.0`, expected i64 at line 1 column 16"},
      {R"({"sortOrder":3e0})", "invalid type: floating point `3.0`, expected i64",
       "invalid type: floating point `3.0`, expected i64 at line 1 column 16"},
      {R"({"sortOrder":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
      {R"({"configJson":{}})", "invalid type: map, expected a string",
       "invalid type: map, expected a string at line 1 column 16"},
      {R"(["p","a","k",null,"n","u","","m",null,"a","{}",null,-9223372036854775808])", "ok", "ok"},
      {R"(["p","a","k",null,"n","u","","m",null,"a","{}",null])",
       "invalid length 12, expected struct ExportProviderRow with 13 elements",
       "invalid length 12, expected struct ExportProviderRow with 13 elements at line 1 column 52"},
      {R"(["p","a","k",null,"n","u","","m",null,"a","{}",null,1,2])",
       "invalid length 14, expected fewer elements in array", "trailing characters at line 1 column 55"},
      {R"("row")", "invalid type: string \"row\", expected struct ExportProviderRow",
       "invalid type: string \"row\", expected struct ExportProviderRow at line 1 column 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(provider_from(c.json, false), c.parsed) << c.json;
    EXPECT_EQ(provider_from(c.json, true), c.text) << c.json;
  }
}

TEST(BundleMcpAndPromptRows, ReaderTexts) {
  // Compares the bare message, since only parsed documents are read here and they carry no
  // positions.
  auto mcp = [](const std::string& text) {
    auto source = RecordSource::from_json(nlohmann::json::parse(text));
    auto r = read_mcp_row(source, source.root());
    return r ? std::string("ok") : r.error().message;
  };
  auto prompt = [](const std::string& text) {
    auto source = RecordSource::from_json(nlohmann::json::parse(text));
    auto r = read_prompt_row(source, source.root());
    return r ? std::string("ok") : r.error().message;
  };
  // createdAt is not a key of the row and is skipped. For the same reason spec_json in the next
  // check is just an unknown name, which leaves specJson missing.
  EXPECT_EQ(mcp(R"({"id":"m","name":"n","transport":"stdio","specJson":"{}","enabledAppsJson":"{}","createdAt":1})"), "ok");
  EXPECT_EQ(mcp(R"({"id":"m","name":"n","transport":"stdio","spec_json":"{}","enabledAppsJson":"{}"})"),
            "missing field `specJson`");
  // The wrong type is reported although name and transport are missing too, because it comes up
  // while the members are still being read.
  EXPECT_EQ(mcp(R"({"id":"m","specJson":{"command":"x"}})"), "invalid type: map, expected a string");
  // All six places are needed even though description is optional; the prompt array below passes
  // null for its own.
  EXPECT_EQ(mcp(R"(["m","n","stdio","{}","{}"])"), "invalid length 5, expected struct ExportMcpRow with 6 elements");
  EXPECT_EQ(mcp("true"), "invalid type: boolean `true`, expected struct ExportMcpRow");
  EXPECT_EQ(prompt(R"(["p","codex","n","c",null])"), "ok");
  EXPECT_EQ(prompt(R"({"id":"p","app":"codex","name":"n"})"), "missing field `content`");
  EXPECT_EQ(prompt(R"({"id":"p","app":"codex","name":5,"content":"c"})"), "invalid type: integer `5`, expected a string");
}

TEST(BundlePayload, WrittenTextReadsBackUnchanged) {
  WorkbenchBundlePayload p;
  p.exported_at = 1767323045000;
  // A configJson that is not JSON, a negative sortOrder and a non-ASCII name must all come back as
  // they are.
  p.providers.push_back({"p1", "codex", "Custom", std::nullopt, "名字", "https://x", "", std::nullopt, "openai",
                         "default", "not json {", std::nullopt, -4});
  // The double space in the spec must survive, as the spec travels as text, and the empty
  // description must not turn into nullopt.
  p.mcp_servers.push_back({"m1", "srv", "stdio", R"({"command":"npx",  "args":["a\"b"]})", R"({"codex":true})", ""});
  p.prompts.push_back({"q1", "codex", "n", "line\n\ttab\x01", std::nullopt});
  auto text = write_payload_text(p);
  ASSERT_TRUE(text) << text.error();
  // Non-ASCII text is written as raw UTF-8, while the control character in the prompt has to be
  // escaped in JSON.
  EXPECT_NE(text->find("\"name\": \"名字\""), std::string::npos);
  EXPECT_NE(text->find("\\u0001"), std::string::npos);
  EXPECT_NE(text->back(), '\n');
  auto source = RecordSource::from_text(*text);
  ASSERT_TRUE(source);
  auto back = read_payload(*source, source->root());
  ASSERT_TRUE(back) << source->message(back.error());
  EXPECT_EQ(back->exported_at, p.exported_at);
  EXPECT_EQ(back->providers, p.providers);
  EXPECT_EQ(back->mcp_servers, p.mcp_servers);
  EXPECT_EQ(back->prompts, p.prompts);

  // Pins the exact text of an empty bundle: member order, two-space indent, empty arrays on one
  // line and no final newline.
  WorkbenchBundlePayload empty;
  empty.exported_at = 5;
  EXPECT_EQ(*write_payload_text(empty),
            "{\n  \"format\": \"quillmoth-workbench-v1\",\n  \"exportedAt\": 5,\n  \"redactedSecrets\": false,\n"
            "  \"providers\": [],\n  \"mcpServers\": [],\n  \"prompts\": []\n}");
}

}  // namespace
}  // namespace quillmoth::workbench::backup
