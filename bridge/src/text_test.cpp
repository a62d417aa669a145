#include "text.h"

#include <gtest/gtest.h>

namespace quillmoth::bridge {
namespace {

TEST(Utf8Validation, AcceptsWellFormedAndRefusesEveryMalformedShape) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xE6\x9C\xAA\xE5\x91\xBD\xE5\x90\x8D", true},  // 未命名
      {"\xF0\x9F\x98\x80", true},                      // emoji outside the BMP
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"\xED\x9F\xBF", true},                          // U+D7FF, just below the surrogates
      {"\xC0\x80", false},                             // overlong NUL
      {"\xC0\xAF", false},                             // overlong "/"
      {"\xE0\x80\xAF", false},                         // overlong, three bytes
      {"\xF0\x80\x80\xAF", false},                     // overlong, four bytes
      {"\xED\xA0\x80", false},                         // surrogate U+D800
      {"\xED\xBF\xBF", false},                         // surrogate U+DFFF
      {"\xF4\x90\x80\x80", false},                     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xE6\x9C", false},                             // truncated at the end
      {"\xE6\x9C" "a", false},                         // truncated in the middle
      {"\x80", false},                                 // lone continuation byte
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(WhiteSpaceTrim, RemovesUnicodeWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r a \r\n", "a"},
      {"\xC2\xA0" "a" "\xE3\x80\x80", "a"},          // NBSP, ideographic space
      {"\xE2\x80\xA8" "a" "\xE2\x80\x8A", "a"},      // line separator, hair space
      {"\xC2\x85" "a" "\xE1\x9A\x80", "a"},          // NEL, ogham space mark
      {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},      // zero-width space is not White_Space
      {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},      // nor is the byte-order mark
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(ByteOrderMarks, AllLeadingMarksGoButWhiteSpaceBetweenThemStays) {
  EXPECT_EQ(strip_leading_boms("\xEF\xBB\xBF\xEF\xBB\xBF{}"), "{}");
  EXPECT_EQ(strip_leading_boms("\xEF\xBB\xBF \xEF\xBB\xBF{}"), " \xEF\xBB\xBF{}");
  EXPECT_EQ(strip_leading_boms("{}\xEF\xBB\xBF"), "{}\xEF\xBB\xBF");
}

TEST(ToValidUtf8, ReplacesEachByteThatStartsNoSequence) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain \xE4\xB8\xAD", "plain \xE4\xB8\xAD"},  // valid text is unchanged
      {"'\xEF'", "'" + R + "'"},                        // a lone lead byte
      {"\xEF\xBB", R + R},                             // a cut sequence: one mark per byte
      {"\xC0\xAF", R + R},                             // overlong
      {"\xED\xA0\x80", R + R + R},                     // a surrogate
      {"a\x80" "b", "a" + R + "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.in), c.out) << ::testing::PrintToString(c.in);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(c.in)));
  }
}

TEST(AsciiLower, ChangesOnlyAsciiCapitals) {
  EXPECT_EQ(ascii_lower("New CHAT \xC3\x84"), "new chat \xC3\x84");  // Ä stays
}

}  // namespace
}  // namespace quillmoth::bridge
