#include "base/util/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace quillmoth {
namespace {

std::string written_text(std::string_view s) {
  std::string out;
  JsonWriter(out).text(s);
  return out;
}

// Valid texts are written exactly as the JSON library writes them.
TEST(JsonWriter, TextsAsTheLibraryWritesThem) {
  const std::string texts[] = {"", "gpt-5-codex", "say \"hi\"", "a\\b", "line\nnext\ttab\r\b\f", std::string("\x01\x1f\x7f", 3),
                               std::string("nul\0in", 6), "模型 ✓ 😀", "\xEF\xBF\xBD kept"};
  for (const std::string& s : texts) {
    EXPECT_EQ(written_text(s), OrderedJson(s).dump()) << s;
  }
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

// A carried text passes the reply path unchanged; any other value is written as usual,
// and one with invalid UTF-8 is written with replacements instead of throwing.
TEST(JsonWriter, PrewrittenRepliesCarryTheirText) {
  const std::string text = R"({"rows":[{"model":"模型"}],"pricing":null})";
  OrderedJson carried = prewritten_json(text);
  EXPECT_EQ(reply_text(carried), text);
  EXPECT_EQ(reply_value(carried), OrderedJson::parse(text));

  OrderedJson plain = {{"a", 1}, {"b", "x"}};
  EXPECT_EQ(reply_text(plain), plain.dump());
  EXPECT_EQ(reply_value(plain), plain);
  // A binary value of another kind is not taken for a text.
  OrderedJson bytes = OrderedJson::binary({1, 2, 3});
  EXPECT_EQ(reply_text(bytes), bytes.dump());
  EXPECT_EQ(reply_text(OrderedJson("bad \xFF")), "\"bad \xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace quillmoth
