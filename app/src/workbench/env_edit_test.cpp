#include "workbench/env_edit.h"

#include <gtest/gtest.h>

namespace quillmoth::workbench {
namespace {

TEST(EnvEdit, ReadsLinesByTheFileRules) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"A=1", std::pair<std::string, std::string>{"A", "1"}},
      {"  export  B = two  ", std::pair<std::string, std::string>{"B", "two"}},
      {"C='x y'", std::pair<std::string, std::string>{"C", "x y"}},
      {"D=\"x\"", std::pair<std::string, std::string>{"D", "x"}},
      {"E=v # remark", std::pair<std::string, std::string>{"E", "v # remark"}},
      {"F=\"open", std::pair<std::string, std::string>{"F", "\"open"}},
      {"G=a=b", std::pair<std::string, std::string>{"G", "a=b"}},
      {"H=\"", std::pair<std::string, std::string>{"H", "\""}},
      {"\xE3\x80\x80I=1\xE3\x80\x80", std::pair<std::string, std::string>{"I", "1"}},  // ideographic spaces
      {"# A=1", std::nullopt},
      {"", std::nullopt},
      {"no equals", std::nullopt},
      {" =value", std::nullopt},
      {"exportJ=1", std::pair<std::string, std::string>{"exportJ", "1"}},
  };
  for (const Case& c : cases) {
    auto got = parse_env_line(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->name, c.want->first) << c.line;
      EXPECT_EQ(got->value, c.want->second) << c.line;
    }
  }
  auto map = read_env_map("A=1\r\nA=2\nB=3");
  EXPECT_EQ(map.at("A"), "2");
  EXPECT_EQ(map.at("B"), "3");
}

TEST(EnvEdit, QuotesOnlyWhatNeedsIt) {
  EXPECT_EQ(quote_env_value(""), "");
  EXPECT_EQ(quote_env_value("sk-abc"), "sk-abc");
  EXPECT_EQ(quote_env_value("a\tb'c"), "a\tb'c");
  EXPECT_EQ(quote_env_value("gemini pro"), "\"gemini pro\"");
  EXPECT_EQ(quote_env_value("a#b"), "\"a#b\"");
  EXPECT_EQ(quote_env_value("say \"hi\""), "\"say \\\"hi\\\"\"");
}

TEST(EnvEdit, MergeKeepsOtherLinesAndReplacesEveryLineOfAnUpdatedName) {
  std::string text =
      "# my keys\r\n"
      "\r\n"
      "OTHER=keep me  \r\n"
      "export GEMINI_API_KEY=old\r\n"
      "GEMINI_MODEL=m\r\n"
      "not a definition\r\n"
      "GEMINI_API_KEY='older'";
  EnvUpdate update{{"GEMINI_API_KEY", "new key"}, {"GEMINI_MODEL", std::nullopt},
                   {"GOOGLE_GEMINI_BASE_URL", "https://x"}, {"UNMET_REMOVAL", std::nullopt}};
  auto merged = merge_env_text(text, update);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(*merged,
            "# my keys\n"
            "\n"
            "OTHER=keep me  \n"
            "GEMINI_API_KEY=\"new key\"\n"
            "not a definition\n"
            "GEMINI_API_KEY=\"new key\"\n"
            "GOOGLE_GEMINI_BASE_URL=https://x\n");
  EXPECT_EQ(*merge_env_text("A=1\n", {{"A", std::nullopt}}), "");
  EXPECT_EQ(*set_env_value("", "B", "2"), "B=2\n");
  EXPECT_EQ(*remove_env_value("B=2\nC=3", "B"), "C=3\n");
}

TEST(EnvEdit, AByteOrderMarkIsNoPartOfTheFirstName) {
  const std::string bom = "\xEF\xBB\xBF";
  EXPECT_EQ(read_env_map(bom + "GEMINI_API_KEY=k\r\nA=1\r\n").at("GEMINI_API_KEY"), "k");
  // The first line is replaced, not doubled, and the mark stays in front.
  EXPECT_EQ(*set_env_value(bom + "GEMINI_API_KEY=old\nA=1\n", "GEMINI_API_KEY", "new"),
            bom + "GEMINI_API_KEY=new\nA=1\n");
  EXPECT_EQ(*remove_env_value(bom + "GEMINI_API_KEY=old\n", "GEMINI_API_KEY"), "");
}

TEST(EnvEdit, RefusesValuesAndNamesThatWouldAddLines) {
  std::string text = "A=1\n";
  for (std::string value : {"x\nEVIL=1", "x\r", "\n"}) {
    auto r = set_env_value(text, "A", value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "环境变量 A 的值不能包含换行符。");
  }
  for (std::string name : {"", "A=B", "A B", "A\nB", "#A"}) {
    auto r = set_env_value(text, name, "v");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "环境变量名「" + name + "」无效。");
  }
}

}  // namespace
}  // namespace quillmoth::workbench
