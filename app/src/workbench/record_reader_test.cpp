/*
 * Reads small rows through both kinds of source and compares the error texts. from_json and
 * from_text feed the same read_rows, which calls read_row for each element and so goes through
 * read_list, read_record and the typed readers. Running one input down both paths shows where they
 * differ on purpose: repeated members, surplus array elements and the position at the end of a
 * message.
 */
#include "workbench/record_reader.h"

#include <gtest/gtest.h>

#include <array>

namespace quillmoth::workbench {
namespace {

// A bundle-row-like record: texts, optional texts and one signed 64-bit number.
struct Row {
  std::string id, name;
  std::optional<std::string> note;
  std::int64_t order = 0;
  bool operator==(const Row&) const = default;
};

// The order is shared by three places: this list, kRequired and the switch in read_row, which all
// go by index. It is also the element order of the array form.
constexpr std::array<std::string_view, 4> kKeys = {"id", "name", "note", "order"};
constexpr std::array<bool, 4> kRequired = {true, true, false, true};
// The shape only holds views of the two arrays, so they have to outlive it, which constants at
// namespace scope do.
constexpr RecordShape kShape{"struct Row", kKeys, kRequired, true};

ReadResult<Row> read_row(const RecordSource& source, const jsondoc::Value& value) {
  Row row;
  auto st = read_record(source, value, kShape, [&](std::size_t i, const jsondoc::Value& v) -> ReadStatus {
    // Stores a value that was read, or passes its error on and leaves the slot untouched.
    auto put = [](auto r, auto& slot) -> ReadStatus {
      if (!r) return std::unexpected(r.error());
      slot = std::move(*r);
      return {};
    };
    switch (i) {
      case 0: return put(read_string(v), row.id);
      case 1: return put(read_string(v), row.name);
      case 2: return put(read_optional_string(v), row.note);
      // Stands for index 3, the last key; read_record passes no index beyond the keys.
      default: return put(read_i64(v), row.order);
    }
  });
  if (!st) return std::unexpected(st.error());
  return row;
}

ReadResult<std::vector<Row>> read_rows(const RecordSource& source, const jsondoc::Value& value) {
  std::vector<Row> rows;
  // A failing row ends the list, and the rows collected so far are dropped with it.
  auto st = read_list(value, [&](const jsondoc::Value& e) -> ReadStatus {
    auto r = read_row(source, e);
    if (!r) return std::unexpected(r.error());
    rows.push_back(std::move(*r));
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return rows;
}

Result<std::vector<Row>> from_text(std::string_view text) {
  auto source = RecordSource::from_text(text);
  if (!source) return fail(source.error());
  return read_document<std::vector<Row>>(*source, read_rows);
}

Result<std::vector<Row>> from_json(std::string_view text) {
  // nlohmann's parse throws on a syntax error, so inputs for this helper must be valid JSON.
  auto source = RecordSource::from_json(nlohmann::json::parse(text));
  return read_document<std::vector<Row>>(source, read_rows);
}

// Two cases sit on the edges of the signed 64-bit range: -9223372036854775808 reads,
// 9223372036854775808 does not. Others show that keys match by exact case, that an array needs all
// four elements, and that a repeated name or a fifth element gets a different answer from each
// source.
TEST(RecordReader, FixedTextsFromTheParsedDocumentAndFromText) {
  struct Case {
    std::string json;
    std::string parsed;  // error from the parsed document, "" when it reads
    std::string text;    // error from text, without the position
  } cases[] = {
      {R"([{"id":"a","name":"n","order":3}])", "", ""},
      {R"([["a","n",null,-9223372036854775808]])", "", ""},
      {R"([{"id":"a","name":null,"order":3}])", "invalid type: null, expected a string",
       "invalid type: null, expected a string"},
      {R"([{"id":"a","name":"n","order":"3"}])", "invalid type: string \"3\", expected i64",
       "invalid type: string \"3\", expected i64"},
      {R"([{"id":"a","name":"n","order":3.0}])", "invalid type: floating point `3.0`, expected i64",
       "invalid type: floating point `3.0`, expected i64"},
      {R"([{"id":"a","name":"n","order":9223372036854775808}])",
       "invalid value: integer `9223372036854775808`, expected i64",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"([{"id":"a","NAME":"n","order":1}])", "missing field `name`", "missing field `name`"},
      // A bad value wins over a missing member.
      {R"([{"order":true}])", "invalid type: boolean `true`, expected i64", "invalid type: boolean `true`, expected i64"},
      {R"([{"id":"a","name":"x","name":"y","order":1}])", "", "duplicate field `name`"},
      {R"([["a","n",null]])", "invalid length 3, expected struct Row with 4 elements",
       "invalid length 3, expected struct Row with 4 elements"},
      {R"([["a","n",null,1,5]])", "invalid length 5, expected fewer elements in array", "trailing characters"},
      {R"([5])", "invalid type: integer `5`, expected struct Row", "invalid type: integer `5`, expected struct Row"},
      {R"({"id":"a"})", "invalid type: map, expected a sequence", "invalid type: map, expected a sequence"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto p = from_json(c.json);
    EXPECT_EQ(p ? std::string() : p.error().text(), c.parsed);
    auto t = from_text(c.json);
    std::string got = t ? std::string() : t.error().text();
    if (c.text.empty()) {
      EXPECT_EQ(got, "");
    } else {
      // Only the start of the position is compared, as these inputs have a single line; exact
      // columns are covered by PositionsAreWhereReadingStopped.
      EXPECT_TRUE(got.starts_with(c.text + " at line 1 column ")) << got;
    }
  }
}

TEST(RecordReader, RepeatedNamesKeepTheLastValueInAParsedDocument) {
  // "extra" is not a key of the shape, so its nested content is skipped without being looked at.
  auto rows = from_json(R"([{"id":"a","name":"x","name":"y","order":1,"extra":{"any":[1]}}])");
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(rows->front(), (Row{"a", "y", std::nullopt, 1}));
}

TEST(RecordReader, PositionsAreWhereReadingStopped) {
  std::string text = "[\n  {\"id\": \"a\",\n   \"name\": 7,\n   \"order\": 1}\n]";
  auto r = from_text(text);
  ASSERT_FALSE(r.has_value());
  // On the third line, three spaces and "name" fill columns 1 to 9, the colon and a space take 10
  // and 11, and the 7 ends at column 12.
  EXPECT_EQ(r.error(), "invalid type: integer `7`, expected a string at line 3 column 12");

  auto dup = from_text("[{\"id\":\"a\",\n\"id\":\"b\"}]");
  // The position is the end of the repeated name, not of its value: "id" with its quotes fills
  // columns 1 to 4 of the second line.
  EXPECT_EQ(dup.error(), "duplicate field `id` at line 2 column 4");

  auto missing = from_text("[{\"id\":\"a\",\"name\":\"n\"\n}]");
  // A missing field is known only once the object closes, so the position is that of the closing
  // brace.
  EXPECT_EQ(missing.error(), "missing field `order` at line 2 column 1");

  // Fails while the source is built, before a record reader is involved.
  auto syntax = RecordSource::from_text("[{\"id\":}]");
  EXPECT_FALSE(syntax.has_value());
}

TEST(RecordReader, MembersOfOtherKinds) {
  auto src = RecordSource::from_text(R"({"m":{"a":"1","a":"2","b":"3"},"l":["x","y"],"u":4294967296,"n":-1,"o":7})");
  ASSERT_TRUE(src.has_value());
  // Text sources keep members in text order and keep repeats, so the indexes below follow the
  // order written above.
  const auto& members = src->root().members;
  auto map = read_string_map(members[0].value);
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("a"), "2");
  EXPECT_EQ(*read_string_list(members[1].value), (std::vector<std::string>{"x", "y"}));
  // 4294967296 is one above the largest value accepted.
  EXPECT_EQ(workbench::read_u32(members[2].value).error().message, "invalid value: integer `4294967296`, expected u32");
  EXPECT_EQ(workbench::read_u32(members[3].value).error().message, "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(*workbench::read_u32(members[4].value), 7u);
  // A default-constructed Value is null, which none of the three readers below accepts.
  jsondoc::Value null_value;
  EXPECT_EQ(read_string_list(null_value).error().message, "invalid type: null, expected a sequence");
  EXPECT_EQ(read_string_map(null_value).error().message, "invalid type: null, expected a map");
  EXPECT_EQ(read_bool(null_value).error().message, "invalid type: null, expected a boolean");
}

}  // namespace
}  // namespace quillmoth::workbench
