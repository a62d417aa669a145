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

}  // namespace
}  // namespace quillmoth::utf8
