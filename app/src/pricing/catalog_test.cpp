/*
 * Exercises the catalogue's reader, validator and writers, starting from one good sample document.
 * The table test edits a fresh copy of that sample, passes its text to the reader and, if it
 * reads, to the validator, then compares the outcome with the row's expectation. Faults that a
 * JSON value cannot carry, such as a repeated key, are made by editing the text itself. The
 * remaining tests write a disk cache and read it back, and probe the text rule directly.
 */
#include "pricing/catalog.h"

#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmoth::pricing {
namespace {

using json = nlohmann::ordered_json;

// Parsed anew on each call, so one case's edit cannot reach the next. The sample must pass both
// stages, or the failing cases would prove nothing about their own edit. Its first model has a
// rate without a start and a dated one with two tiers, and two sources share the alias gpt-x. The
// second model holds the lone "*" alias and a rate that leaves out effectiveFrom, which reads the
// same as null.
json valid_catalog() {
  return json::parse(R"({
    "version": 7, "updatedAt": "2025-05-01T00:00:00Z",
    "catalog": {"schemaVersion": 1, "refreshAfterSeconds": 3600, "usdCny": 7.2, "fxAsOf": "2025-04-30",
      "models": [
        {"id": "gpt-x", "provider": "OpenAI", "displayName": "GPT X", "sourceUrl": "https://example.com/p",
         "aliases": [{"source": "codex", "model": "gpt-x"}, {"source": "cursor", "model": "gpt-x"}],
         "rates": [{"effectiveFrom": null, "tiers": [{"minInputTokens": 0, "input": 2, "cachedInput": 0.5, "output": 8}]},
                   {"effectiveFrom": "2025-03-01T00:00:00Z", "tiers": [{"minInputTokens": 0, "input": 1.5, "output": 6},
                                                                      {"minInputTokens": 200000, "input": 3, "output": 12}]}]},
        {"id": "grok-y", "provider": "xAI", "displayName": "Grok Y", "sourceUrl": "https://x.example/prices",
         "aliases": [{"source": "*", "model": "grok-y"}],
         "rates": [{"tiers": [{"minInputTokens": 0, "input": 3, "output": 15}]}]}
      ]}})");
}

// These two markers share the `expected` column with the validation messages, so neither may equal
// one of them.
constexpr const char* kUnreadable = "unreadable";
constexpr const char* kValid = "valid";

// `edit` is a std::function because the two long-id cases capture local strings. The expected
// messages are spelled out in the table, so rewording one in the validator means changing it here
// too.
struct Case {
  const char* name;
  std::function<void(json&)> edit;
  const char* expected;  // kUnreadable, kValid or the validation message
};

// Both helpers return references into the caller's document. An ordered_json object keeps its
// members in a vector, so adding or erasing a key can move the others; fetch the reference again
// after such an edit.
json& model0(json& c) { return c["catalog"]["models"][0]; }
json& tier0(json& c) { return model0(c)["rates"][0]["tiers"][0]; }

// The expectation also tells which stage must refuse: version -1 does not fit the unsigned field
// and is unreadable, while 0 reads and then breaks a rule. A minimum of 0.0 is refused for its
// form although its value is whole, yet a price may be written as the integer 3.
TEST(PriceCatalogue, ReadAndValidateTable) {
  const std::string k160(160 * 3, 'x');
  std::string chinese160, chinese161;
  // This character takes three bytes in UTF-8, so 160 of them are 480 bytes and still pass as an
  // id, while 161 fail. A limit counted in bytes would refuse both.
  for (int i = 0; i < 160; ++i) chinese160 += "价";
  chinese161 = chinese160 + "价";
  const std::vector<Case> cases = {
      {"base", [](json&) {}, kValid},
      {"empty models", [](json& c) { c["catalog"]["models"] = json::array(); }, kValid},
      {"unknown top key", [](json& c) { c["extra"] = 1; }, kUnreadable},
      {"unknown key in tier", [](json& c) { tier0(c)["note"] = "x"; }, kUnreadable},
      {"missing etag-less provider", [](json& c) { model0(c).erase("provider"); }, kUnreadable},
      {"provider null", [](json& c) { model0(c)["provider"] = nullptr; }, kUnreadable},
      {"cachedInput null", [](json& c) { tier0(c)["cachedInput"] = nullptr; }, kValid},
      {"minInputTokens 0.0", [](json& c) { tier0(c)["minInputTokens"] = 0.0; }, kUnreadable},
      {"input integer", [](json& c) { tier0(c)["input"] = 3; }, kValid},
      {"version negative", [](json& c) { c["version"] = -1; }, kUnreadable},
      {"schemaVersion 2^32", [](json& c) { c["catalog"]["schemaVersion"] = 4294967296ULL; }, kUnreadable},
      {"models not array", [](json& c) { c["catalog"]["models"] = json::object(); }, kUnreadable},
      {"version 0", [](json& c) { c["version"] = 0; }, "价格目录版本、汇率或更新间隔无效"},
      {"version 2^53", [](json& c) { c["version"] = 9007199254740992ULL; }, "价格目录版本、汇率或更新间隔无效"},
      {"version 2^53-1", [](json& c) { c["version"] = 9007199254740991ULL; }, kValid},
      {"refresh 299", [](json& c) { c["catalog"]["refreshAfterSeconds"] = 299; }, "价格目录版本、汇率或更新间隔无效"},
      {"refresh 86401", [](json& c) { c["catalog"]["refreshAfterSeconds"] = 86401; }, "价格目录版本、汇率或更新间隔无效"},
      {"refresh 300", [](json& c) { c["catalog"]["refreshAfterSeconds"] = 300; }, kValid},
      {"refresh 86400", [](json& c) { c["catalog"]["refreshAfterSeconds"] = 86400; }, kValid},
      {"usdCny 0", [](json& c) { c["catalog"]["usdCny"] = 0; }, "价格目录版本、汇率或更新间隔无效"},
      {"usdCny 100", [](json& c) { c["catalog"]["usdCny"] = 100; }, kValid},
      {"fxAsOf 30 Feb", [](json& c) { c["catalog"]["fxAsOf"] = "2025-02-30"; }, "价格目录版本、汇率或更新间隔无效"},
      {"updatedAt date only", [](json& c) { c["updatedAt"] = "2025-05-01"; }, "价格目录版本、汇率或更新间隔无效"},
      {"schemaVersion 2", [](json& c) { c["catalog"]["schemaVersion"] = 2; }, "价格目录版本、汇率或更新间隔无效"},
      {"first tier min 1", [](json& c) { tier0(c)["minInputTokens"] = 1; }, "价格时段或基础阶梯无效"},
      {"second tier same min",
       [](json& c) { model0(c)["rates"][1]["tiers"][1]["minInputTokens"] = 0; }, "价格阶梯或单价无效"},
      {"price 1e6 and 0", [](json& c) { tier0(c)["input"] = 1000000; tier0(c)["output"] = 0; }, kValid},
      {"negative price", [](json& c) { tier0(c)["output"] = -0.1; }, "价格阶梯或单价无效"},
      {"two rates without start",
       [](json& c) { model0(c)["rates"][1].erase("effectiveFrom"); }, "价格时段或基础阶梯无效"},
      {"same instant other notation",
       [](json& c) {
         // 08:00 at +08:00 is 00:00 UTC, and the extra 0.4 ms is lost at millisecond precision, so
         // this equals the second rate's start. Comparing the strings would miss the clash.
         model0(c)["rates"][0]["effectiveFrom"] = "2025-03-01T08:00:00.0004+08:00";
       },
       "价格时段或基础阶梯无效"},
      {"same instants in two models",
       [](json& c) { c["catalog"]["models"][1]["rates"][0]["effectiveFrom"] = "2025-03-01T00:00:00Z"; }, kValid},
      {"effectiveFrom date only",
       [](json& c) { model0(c)["rates"][1]["effectiveFrom"] = "2025-03-01"; }, "价格生效时间无效"},
      {"same alias in two models",
       [](json& c) { c["catalog"]["models"][1]["aliases"].push_back({{"source", "codex"}, {"model", "gpt-x"}}); },
       "价格目录中的模型别名冲突或无效"},
      {"star after cursor",
       [](json& c) { c["catalog"]["models"][1]["aliases"].push_back({{"source", "*"}, {"model", "gpt-x"}}); },
       "价格目录中的模型别名冲突或无效"},
      {"cursor after star",
       [](json& c) { model0(c)["aliases"].push_back({{"source", "cursor"}, {"model", "grok-y"}}); },
       "价格目录中的模型别名冲突或无效" /* the star comes later, in model 1 */},
      {"codex and cursor share a name",
       [](json& c) { c["catalog"]["models"][1]["aliases"].push_back({{"source", "marvis"}, {"model", "gpt-x"}}); },
       kValid},
      {"alias source case", [](json& c) { model0(c)["aliases"][0]["source"] = "Codex"; }, "价格目录中的模型别名冲突或无效"},
      {"alias gemini-cli", [](json& c) { model0(c)["aliases"][0]["source"] = "gemini-cli"; }, "价格目录中的模型别名冲突或无效"},
      {"id 160 chinese", [&](json& c) { model0(c)["id"] = chinese160; }, kValid},
      {"id 161 chinese", [&](json& c) { model0(c)["id"] = chinese161; }, "价格目录中的模型定义无效"},
      {"id trailing nbsp", [](json& c) { model0(c)["id"] = "gpt\u00a0"; }, "价格目录中的模型定义无效"},
      {"id inner tab", [](json& c) { model0(c)["id"] = "g\tx"; }, "价格目录中的模型定义无效"},
      {"duplicate id", [](json& c) { c["catalog"]["models"][1]["id"] = "gpt-x"; }, "价格目录中的模型定义无效"},
      {"sourceUrl http", [](json& c) { model0(c)["sourceUrl"] = "http://example.com"; }, "价格目录中的模型定义无效"},
      {"sourceUrl user", [](json& c) { model0(c)["sourceUrl"] = "https://me@example.com"; }, "价格目录中的模型定义无效"},
      {"sourceUrl password", [](json& c) { model0(c)["sourceUrl"] = "https://:pw@example.com"; }, "价格目录中的模型定义无效"},
      {"sourceUrl relative", [](json& c) { model0(c)["sourceUrl"] = "/prices"; }, "价格目录中的模型定义无效"},
      {"sourceUrl capital scheme", [](json& c) { model0(c)["sourceUrl"] = "HTTPS://example.com"; }, kValid},
      {"no aliases", [](json& c) { model0(c)["aliases"] = json::array(); }, "价格目录中的模型定义无效"},
      {"nine tiers",
       [](json& c) {
         json& tiers = model0(c)["rates"][1]["tiers"];
         // The sample's second rate already has two tiers, and i = 2 to 8 adds seven, making nine
         // against a limit of eight. The new minimums rise from 600000 to 2400000, so the count
         // alone is at fault.
         for (int i = 2; i < 9; ++i) tiers.push_back({{"minInputTokens", i * 300000}, {"input", 1}, {"output", 1}});
       },
       "价格时段或基础阶梯无效"},
  };
  for (const Case& c : cases) {
    json doc = valid_catalog();
    c.edit(doc);
    auto read = read_published_catalog(doc.dump());
    if (std::string(c.expected) == kUnreadable) {
      EXPECT_FALSE(read.has_value()) << c.name;
      continue;
    }
    // An edit aimed at the validator must still be readable. The assertion guards the dereference
    // below, and its failure ends the whole test, so later cases do not run.
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
    auto valid = validate_pricing_catalog(*read);
    if (std::string(c.expected) == kValid) {
      EXPECT_TRUE(valid.has_value()) << c.name << ": " << (valid ? "" : valid.error());
    } else {
      ASSERT_FALSE(valid.has_value()) << c.name;
      EXPECT_EQ(valid.error(), c.expected) << c.name;
    }
  }
}

TEST(PriceCatalogue, RawDocumentsTheDomParserWouldAccept) {
  const std::string base = valid_catalog().dump();
  // A repeated key, deep inside or at the top.
  std::string dup_deep = base;
  // The ten characters replaced are exactly the key and its value 8, first found in the first
  // tier. Both 8 and 9 are valid prices, so only the repetition can cause the refusal.
  dup_deep.replace(dup_deep.find("\"output\":8"), 10, "\"output\":8,\"output\":9");
  EXPECT_FALSE(read_published_catalog(dup_deep).has_value());
  // Dropping the opening brace of the sample puts the new version key in the same top-level object
  // as the original one.
  EXPECT_FALSE(read_published_catalog("{\"version\":1," + base.substr(1)).has_value());
  // A leading byte order mark is skipped by nlohmann's parser, but this reader must refuse it.
  EXPECT_FALSE(read_published_catalog("\xEF\xBB\xBF" + base).has_value());
  EXPECT_FALSE(read_published_catalog(base + " x").has_value());
  EXPECT_FALSE(read_published_catalog("[1,2,3]").has_value());
  // Cutting the last three characters removes "]}}", so the text ends with the models array still
  // open.
  EXPECT_FALSE(read_published_catalog(base.substr(0, base.size() - 3)).has_value());
  EXPECT_TRUE(read_published_catalog(base + " \t\r\n").has_value());
  std::string exp = base;
  // 1e3 is a whole number, but the exponent form is not accepted for an integer field. The text is
  // edited because a DOM would not keep that spelling when dumped.
  exp.replace(exp.find("\"minInputTokens\":0"), 18, "\"minInputTokens\":1e3");
  EXPECT_FALSE(read_published_catalog(exp).has_value());
}

TEST(PriceCatalogue, WriterRoundTripsAndKeepsDeclarationOrder) {
  auto read = read_published_catalog(valid_catalog().dump());
  ASSERT_TRUE(read.has_value());
  // The fields are filled by position, so reordering DiskCache would break this line. The quotes
  // inside the etag make the writer escape them.
  DiskCache cache{"https://h/api/pricing/v1/catalog", "W/\"abc\"", 1700000000, *read};
  std::string written = write_disk_cache(cache);
  EXPECT_TRUE(written.starts_with(
      R"({"origin":"https://h/api/pricing/v1/catalog","etag":"W/\"abc\"","checkedAt":1700000000,"published":{"version":7,"updatedAt":)"));
  // The price 2 is held as a double and must come out as 2, not 2.0.
  EXPECT_NE(written.find(R"("effectiveFrom":null,"tiers":[{"minInputTokens":0,"input":2,"cachedInput":0.5,"output":8}])"),
            std::string::npos);
  // The second rate's tiers have no cachedInput. The writer gives null instead of dropping the
  // key, and the reader must turn it back into an empty optional for the equality below to hold.
  EXPECT_NE(written.find(R"("cachedInput":null)"), std::string::npos);
  EXPECT_EQ(written.find(' '), written.find("GPT X") + 3);  // the only space is inside a text
  auto back = read_pricing_disk_cache(written);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, cache);
  // Equal fields alone would not show a change in key order or number form, so the second writing
  // must match the first byte for byte.
  EXPECT_EQ(write_disk_cache(*back), written);

  json no_etag = json::parse(written);
  no_etag.erase("etag");
  EXPECT_FALSE(read_pricing_disk_cache(no_etag.dump()).has_value());
  json deep = json::parse(written);
  // An unknown key must be refused even at the deepest record, a tier nested inside the cache's
  // published catalogue.
  deep["published"]["catalog"]["models"][0]["rates"][0]["tiers"][0]["x"] = 1;
  EXPECT_FALSE(read_pricing_disk_cache(deep.dump()).has_value());
}

TEST(PriceCatalogue, TextRule) {
  EXPECT_FALSE(is_valid_catalog_text("", 10));
  EXPECT_FALSE(is_valid_catalog_text(" a", 10));
  EXPECT_FALSE(is_valid_catalog_text("a\u3000", 10));
  EXPECT_FALSE(is_valid_catalog_text("a\u0085b", 10));  // C1 control inside
  EXPECT_FALSE(is_valid_catalog_text("a\x7f", 10));
  EXPECT_TRUE(is_valid_catalog_text("a b", 3));
  EXPECT_FALSE(is_valid_catalog_text("abcd", 3));
  // Three characters but nine bytes: the limit counts scalar values.
  EXPECT_TRUE(is_valid_catalog_text("模型名", 3));
}

}  // namespace
}  // namespace quillmoth::pricing
