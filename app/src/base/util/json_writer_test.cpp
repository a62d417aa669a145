#include "base/util/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmoth {
namespace {

std::string written_text(std::string_view s) {
  std::string out;
  JsonWriter(out).text(s);
  return out;
}

bool all_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Valid texts are written exactly as the JSON library writes them in ASCII: characters
// past U+007F as escapes, those past U+FFFF as surrogate pairs, and they read back.
TEST(JsonWriter, TextsAsTheLibraryWritesThemInAscii) {
  const std::string texts[] = {"", "gpt-5-codex", "say \"hi\"", "a\\b", "line\nnext\ttab\r\b\f", std::string("\x01\x1f\x7f", 3),
                               std::string("nul\0in", 6), "模型 ✓ 😀", "é\u00ff\u0100", "\xEF\xBF\xBD kept", "\U0010FFFF"};
  for (const std::string& s : texts) {
    const std::string written = written_text(s);
    EXPECT_EQ(written, OrderedJson(s).dump(-1, ' ', true)) << s;
    EXPECT_TRUE(all_ascii(written)) << written;
    EXPECT_EQ(OrderedJson::parse(written).get<std::string>(), s);
  }
  EXPECT_EQ(written_text("中😀"), R"("\u4e2d\ud83d\ude00")");
}

// A byte outside valid UTF-8 becomes U+FFFD and the rest is kept, so the text parses.
TEST(JsonWriter, InvalidUtf8IsReplaced) {
  const struct {
    std::string in;
    std::string read;
  } cases[] = {
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong NUL
      {"\xED\xA0\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},  // surrogate
      {"cut \xE6\xA8", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},   // sequence cut off at the end
      {"\"\xFE\"", "\"\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    const std::string text = written_text(c.in);
    EXPECT_TRUE(all_ascii(text)) << text;
    auto value = OrderedJson::parse(text, nullptr, false);
    ASSERT_FALSE(value.is_discarded()) << text;
    EXPECT_EQ(value.get<std::string>(), c.read) << text;
  }
}

TEST(JsonWriter, NumbersReadBackExactly) {
  for (std::int64_t v : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1234567890123},
                         std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    std::string out;
    JsonWriter(out).integer(v);
    EXPECT_EQ(out, OrderedJson(v).dump());
  }
  for (double v : {0.0, 2.0, 0.1 + 0.2, 1.0 / 3.0, 1e-7, 123456789.125, 1e300, -4.9e-324}) {
    std::string out;
    JsonWriter(out).number(v);
    EXPECT_EQ(OrderedJson::parse(out).get<double>(), v) << out;
  }
  // Not finite: null, as the library writes it.
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    std::string out;
    JsonWriter(out).number(v);
    EXPECT_EQ(out, "null");
  }
}

// A carried text passes the reply path unchanged, and taking it out of its value does
// not copy it; any other value is written as usual, in ASCII, and one with invalid UTF-8
// is written with replacements instead of throwing.
TEST(JsonWriter, PrewrittenRepliesCarryTheirText) {
  const std::string text = R"({"rows":[{"model":"\u6a21\u578b"}],"pricing":null})";
  OrderedJson carried = prewritten_json(text);
  EXPECT_EQ(reply_text(carried), text);
  EXPECT_EQ(reply_value(carried), OrderedJson::parse(text));
  EXPECT_EQ(take_reply_text(std::move(carried)), text);

  std::string large(1u << 20, ' ');
  large.front() = '[';
  large.back() = ']';
  const char* at = large.data();
  const std::string taken = take_reply_text(prewritten_json(std::move(large)));
  EXPECT_EQ(taken.data(), at);
  EXPECT_EQ(taken.size(), 1u << 20);

  OrderedJson plain = {{"a", 1}, {"b", "模型"}};
  EXPECT_EQ(reply_text(plain), R"({"a":1,"b":"\u6a21\u578b"})");
  EXPECT_EQ(take_reply_text(OrderedJson(plain)), reply_text(plain));
  EXPECT_EQ(reply_value(plain), plain);
  // Values shaped like a carried text, but without its marker, are only values.
  const OrderedJson lookalikes[] = {OrderedJson::binary({1, 2, 3}),
                                    OrderedJson::array({OrderedJson::binary({}), "[]"}),
                                    OrderedJson::array({OrderedJson::binary({}, 7), "[]"}),
                                    OrderedJson::array({"QMJS", "[]"})};
  for (const OrderedJson& v : lookalikes) {
    EXPECT_EQ(reply_text(v), v.dump()) << v.dump();
    EXPECT_EQ(take_reply_text(OrderedJson(v)), v.dump());
  }
  EXPECT_EQ(reply_text(OrderedJson("bad \xFF")), "\"bad \\ufffd\"");
}

}  // namespace
}  // namespace quillmoth
