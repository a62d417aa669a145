/*
 * Checks the `.env` reader, the quoting and the merge against each other and against the `dotenv`
 * package. Tables fix the rules for single lines and values; a round trip then writes many awkward
 * values into one text and reads them back both with dotenv under node and with read_env_map. The
 * remaining tests fix what a merge keeps, replaces and refuses, with exact texts, so a change in
 * line ends or order shows up.
 */
#include "workbench/env_edit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "dotenv_peer.h"
#include "test_env.h"
#include "requirements.h"

namespace quillmoth::workbench {
namespace {

TEST(EnvEdit, ReadsLinesByTheFileRules) {
  struct Case {
    std::string line;
    // Absent when the line defines nothing.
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
    // Stops at a mismatch, so that below `want` is read only when both sides hold a pair.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(got->name, c.want->first) << c.line;
      EXPECT_EQ(got->value, c.want->second) << c.line;
    }
  }
  // Three rules in one text: the "\r" belongs to the line end, the second "A" wins, and a last
  // line without "\n" still counts.
  auto map = read_env_map("A=1\r\nA=2\nB=3");
  EXPECT_EQ(map.at("A"), "2");
  EXPECT_EQ(map.at("B"), "3");
}

TEST(EnvEdit, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string value;
    // Absent when no form of the file can hold the value.
    std::optional<std::string> written;
  } cases[] = {
      {"", ""},
      {"sk-abc", "sk-abc"},
      {"a\\b", "a\\b"},
      {"gemini pro", "'gemini pro'"},
      {"a#b", "'a#b'"},
      {"say \"hi\"", "'say \"hi\"'"},
      {"a\tb'c", "\"a\tb'c\""},
      {"it's \\n", "`it's \\n`"},
      {"k1 \"q\" \\\" tail\\", "'k1 \"q\" \\\" tail\\'"},
      {"a'b\"c`d", "a'b\"c`d"},
      {" a'b\"c`d", std::nullopt},
      {"'b\"c`'", std::nullopt},
      {"a'b\"c`#", std::nullopt},
  };
  // The rows follow the order of choice: bare, single quotes, double quotes, backticks, bare
  // again. In the last three, which hold every quote kind, a leading blank, a surrounding pair of
  // quotes or a "#" also rules out the bare form.
  for (const Case& c : cases) EXPECT_EQ(quote_env_value(c.value), c.written) << c.value;
}

// The file as the Gemini CLI reads it: the pinned `dotenv` package's parse() must give
// back every value exactly, as our own reader does.
TEST(EnvEdit, TheGeminiCliReaderGetsEveryValueBack) {
  const std::filesystem::path module = quillmoth::testing::dotenv_peer_module();
  // The shell exits with 0 only when it finds node on the path.
  const bool have_node = std::system("command -v node > /dev/null 2>&1") == 0;
  QM_SKIP_UNLESS_AVAILABLE(dotenv_peer, !module.empty() && have_node);
  // Each value must have a written form, as a single one without would fail the whole merge.
  const std::vector<std::string> values = {
      "plain", "k1 \"q\" \\\" tail\\", "tail\\", "\\n and \\r", "'single'", "\"double\"", "`tick`",
      "it's", "it's \"both\"", "it's \\n", "a'b\"c`d", "  padded  ", "a # not a comment", "#hash", "x=y=z",
      "\t tab", "\xE3\x80\x80ideographic\xE3\x80\x80", "\xEF\xBB\xBFmark", "中文 值", "$HOME ${X}", "",
      "\\\"", "'", "\"", "`", "\\", "a \\' b",
  };
  EnvUpdate update;
  // The index in the name leads back to the value. The map sorts names as text, with V10 before
  // V2, so the checks look up by name and not by position.
  for (std::size_t k = 0; k < values.size(); ++k) update["V" + std::to_string(k)] = values[k];
  auto text = merge_env_text("# kept\nexport OTHER=1\n", update);
  ASSERT_TRUE(text.has_value()) << text.error();

  const auto dir = quillmoth::testing::test_root();
  const auto in = dir / "peer.env";
  const auto out = dir / "peer.json";
  quillmoth::testing::write_file(in, *text);
  // The paths reach the script through the environment, so they need no escaping inside the
  // JavaScript.
  const std::string script =
      "const d = require(process.env.QM_DOTENV); const fs = require('fs');"
      "fs.writeFileSync(process.env.QM_OUT, JSON.stringify(d.parse(fs.readFileSync(process.env.QM_IN))));";
  // Quotes for the shell: an apostrophe closes the quoted part, stands escaped, and opens a new
  // one, so it's becomes 'it'\''s'.
  auto quote = [](const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  const std::string command = "QM_DOTENV=" + quote(module.string()) + " QM_IN=" + quote(in.string()) +
                              " QM_OUT=" + quote(out.string()) + " node -e " + quote(script);
  // A failed run stops the test before the output file is read.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto parsed = nlohmann::json::parse(quillmoth::testing::read_file(out));
  auto ours = read_env_map(*text);
  for (std::size_t k = 0; k < values.size(); ++k) {
    const std::string name = "V" + std::to_string(k);
    // One of the values is empty, so a name dotenv did not find needs a default that differs from
    // it.
    EXPECT_EQ(parsed.value(name, std::string("<missing>")), values[k]) << name << " in\n" << *text;
    EXPECT_EQ(ours.at(name), values[k]) << name;
  }
  // A line the update does not name keeps its "export ", which dotenv also accepts.
  EXPECT_EQ(parsed.value("OTHER", ""), "1");
}

TEST(EnvEdit, MergeKeepsOtherLinesAndReplacesEveryLineOfAnUpdatedName) {
  // Mixes "\r\n" ends, trailing blanks, a name defined twice, once with "export ", and a last line
  // without an end.
  std::string text =
      "# my keys\r\n"
      "\r\n"
      "OTHER=keep me  \r\n"
      "export GEMINI_API_KEY=old\r\n"
      "GEMINI_MODEL=m\r\n"
      "not a definition\r\n"
      "GEMINI_API_KEY='older'";
  // One name to replace, one to remove, one to append, and one removal that meets no line.
  EnvUpdate update{{"GEMINI_API_KEY", "new key"}, {"GEMINI_MODEL", std::nullopt},
                   {"GOOGLE_GEMINI_BASE_URL", "https://x"}, {"UNMET_REMOVAL", std::nullopt}};
  auto merged = merge_env_text(text, update);
  ASSERT_TRUE(merged.has_value());
  // Both key lines take the new value, so neither keeps an old key, and the first loses its
  // "export ". The blanks after "keep me" survive since that line is copied and not parsed back,
  // while line ends become "\n".
  EXPECT_EQ(*merged,
            "# my keys\n"
            "\n"
            "OTHER=keep me  \n"
            "GEMINI_API_KEY='new key'\n"
            "not a definition\n"
            "GEMINI_API_KEY='new key'\n"
            "GOOGLE_GEMINI_BASE_URL=https://x\n");
  // Removing the only line gives an empty text, not a lone line end.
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
  // With no line left, the mark goes as well.
  EXPECT_EQ(*remove_env_value(bom + "GEMINI_API_KEY=old\n", "GEMINI_API_KEY"), "");
}

TEST(EnvEdit, RefusesValuesAndNamesThatWouldAddLines) {
  std::string text = "A=1\n";
  // A "\r" alone is refused like "\n", even at the end of the value.
  for (std::string value : {"x\nEVIL=1", "x\r", "\n"}) {
    auto r = set_env_value(text, "A", value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "环境变量 A 的值不能包含换行符。");
  }
  // Written out, "A=B" would split at the wrong place and "#A" would read as a comment.
  for (std::string name : {"", "A=B", "A B", "A\nB", "#A"}) {
    auto r = set_env_value(text, name, "v");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error(), "环境变量名「" + name + "」无效。");
  }
  // Readers stop at a NUL, so neither a name nor a value may hold one.
  using namespace std::string_literals;
  // The s suffix keeps the bytes after the NUL; a plain literal would end there and pass as "A".
  EXPECT_EQ(set_env_value(text, "A\0B"s, "v").error(), "环境变量名不能包含空字符（NUL）。");
  EXPECT_EQ(set_env_value(text, "A", "x\0y"s).error(), "环境变量 A 的值不能包含空字符（NUL）。");
  // Every quote kind occurs inside, and the leading blank would be trimmed from a bare value, so
  // no form is left.
  EXPECT_TRUE(set_env_value(text, "A", " a'b\"c`d").error().text().starts_with("环境变量 A 的值同时含有"));
}

}  // namespace
}  // namespace quillmoth::workbench
