#include "base/util/utf8.h"

#include <gtest/gtest.h>

namespace quillmoth::utf8 {
namespace {

TEST(Utf8, CountsAndCutsByScalarValue) {
  EXPECT_EQ(count_scalars("aé中😀"), 4u);
  EXPECT_EQ(first_scalars("aé中😀x", 4), "aé中😀");
  EXPECT_EQ(first_scalars("ab", 5), "ab");
  // An invalid byte counts as one and is never split from its neighbours.
  EXPECT_EQ(count_scalars("a\xff" "b"), 3u);
  EXPECT_EQ(count_scalars("\xe4\xb8"), 2u);  // truncated sequence
  EXPECT_EQ(count_scalars("\xc0\xaf"), 2u);  // overlong
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\u3000\u00a0 x y\u2029\t"), "x y");
  EXPECT_EQ(trim_white_space("\u200bx"), "\u200bx");  // zero width space is not White_Space
  EXPECT_EQ(trim_white_space(" \n "), "");
  std::string out;
  append(out, U'中');
  append(out, 0xD800);
  EXPECT_EQ(out, "中\uFFFD");
}

}  // namespace
}  // namespace quillmoth::utf8

namespace quillmoth::utf8 {
namespace {

TEST(Utf8, ValidityRefusesMalformedSequences) {
  EXPECT_TRUE(is_valid(""));
  EXPECT_TRUE(is_valid("plain"));
  EXPECT_TRUE(is_valid("\xE8\xB4\xA6\xE5\x8F\xB7"));    // 账号
  EXPECT_TRUE(is_valid("\xEF\xBF\xBD"));                // U+FFFD itself
  EXPECT_TRUE(is_valid("\xF0\x9F\x98\x80"));            // U+1F600
  EXPECT_FALSE(is_valid("\xC0\x80"));                   // overlong NUL
  EXPECT_FALSE(is_valid("\xED\xA0\x80"));               // surrogate
  EXPECT_FALSE(is_valid("\xF4\x90\x80\x80"));           // past U+10FFFF
  EXPECT_FALSE(is_valid("ab\xE8\xB4"));                 // cut off
  EXPECT_FALSE(is_valid("\xFF"));
  EXPECT_FALSE(is_valid("\x80"));
}

TEST(Utf8, ValidatesStrictly) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain ascii, longer than eight bytes", true},
      {std::string("a\0b", 3), true},                   // a real NUL is a scalar value
      {"\xC2\x80", true},                              // U+0080, the smallest two-byte form
      {"\xDF\xBF", true},                              // U+07FF
      {"\xE0\xA0\x80", true},                          // U+0800
      {"\xED\x9F\xBF", true},                          // U+D7FF, just below the surrogates
      {"\xEE\x80\x80", true},                          // U+E000, just above them
      {"\xF0\x90\x80\x80", true},                      // U+10000
      {"\xF4\x8F\xBF\xBF", true},                      // U+10FFFF
      {"0123456\xE4\xB8\xAD" "0123456789", true},      // a sequence across the 8-byte steps
      {"\xC0\xAF", false},                             // overlong "/"
      {"\xC1\xBF", false},                             // overlong U+007F
      {"\xE0\x80\xAF", false},                         // overlong, three bytes
      {"\xE0\x9F\xBF", false},                         // overlong U+07FF
      {"\xF0\x80\x80\xAF", false},                     // overlong, four bytes
      {"\xF0\x8F\xBF\xBF", false},                     // overlong U+FFFF
      {"\xED\xBF\xBF", false},                         // surrogate U+DFFF
      {"\xED\xA0\xBD\xED\xB8\x80", false},             // a surrogate pair written as CESU-8
      {"\xF5\x80\x80\x80", false},
      {"\xF8\x88\x80\x80\x80", false},                 // five-byte form
      {"\xE6\x9C" "a", false},                         // truncated in the middle
      {"\xF0\x9F\x98", false},                         // four-byte form cut short
      {"\xBF\x80", false},
      {"\xC3\x28", false},                             // second byte not a continuation
      {"\xE2\x82\x28", false},                         // third byte not a continuation
      {"\xFE", false},
      {"01234567\xFF", false},                         // after a whole ASCII step
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace quillmoth::utf8
