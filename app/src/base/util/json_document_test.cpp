/*
 * Checks the JSON tree and its readers mostly through small texts passed to parse_document, with
 * tables pairing an input with the expected kind, index or refusal. The parser tests cover member
 * order, number kinds and malformed input. The reader tests parse valid JSON first, so that a
 * refusal comes from the reader and not from the parser. The last test builds its tree with
 * from_json instead, where members follow nlohmann's key order rather than the text's.
 */
#include "base/util/json_document.h"

#include <gtest/gtest.h>

namespace quillmoth::jsondoc {
namespace {

TEST(JsonDocument, KeepsRepeatedMembersInDocumentOrder) {
  auto doc = parse_document(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->members.size(), 3u);
  EXPECT_EQ(doc->members[0].name, "b");
  EXPECT_EQ(doc->members[1].name, "a");
  EXPECT_EQ(doc->members[2].name, "b");
  EXPECT_EQ(doc->members[2].value.unsigned_integer, 3u);
}

TEST(JsonDocument, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value::Kind kind;
  };
  // 4294967296 is one past 32 bits but fits in 64, so it stays an integer; the 30-digit number
  // does not fit and becomes floating.
  for (const Case& c : {Case{"7", Value::Kind::unsigned_integer}, Case{"-1", Value::Kind::signed_integer},
                        Case{"7.0", Value::Kind::floating}, Case{"7e0", Value::Kind::floating},
                        Case{"4294967296", Value::Kind::unsigned_integer},
                        Case{"123456789012345678901234567890", Value::Kind::floating}}) {
    auto doc = parse_document(c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(doc->kind, c.kind) << c.text;
  }
}

TEST(JsonDocument, RefusesWhatStrictJsonRefuses) {
  const std::string cases[] = {
      "",
      "\xEF\xBB\xBF{}",           // byte-order mark
      "{} x",                     // trailing text
      "{}{}",
      "{\"a\":",                  // truncated
      "{\"a\":\"\xC3\x28\"}",     // broken sequence
      "{\"a\":\"\xC0\xAF\"}",     // overlong form
      "{\"a\":\"\xED\xA0\x80\"}", // encoded surrogate
      "{\"a\":\"\\ud800\"}",      // lone surrogate escape
      "\f{}",                     // form feed is not JSON white space
      "\xC2\xA0{}",               // nor is a no-break space
      "{'a':1}",
      std::string(100000, '['),   // far too deep: an error, not a stack overflow
  };
  for (const auto& text : cases) {
    // Prints 20 bytes at most, so the case with 100000 brackets cannot flood the log.
    EXPECT_FALSE(parse_document(text)) << "accepted: " << text.substr(0, 20);
  }
  // The counterpart to the refusals: the four JSON white-space characters around the value and a
  // valid three-byte UTF-8 character inside it are accepted.
  EXPECT_TRUE(parse_document(" \t\r\n{\"k\":\"\xE4\xB8\xAD\"} \n"));
}

TEST(JsonDocument, UnsignedReaderTakesOnlyWholeNumbersInRange) {
  struct Case {
    const char* text;
    bool ok;
  };
  // "-0" arrives as a signed integer equal to 0 and passes, while "7.0" and "7e0" are floating and
  // fail although their value is whole.
  for (const Case& c : {Case{"0", true}, Case{"4294967295", true}, Case{"-0", true}, Case{"-1", false},
                        Case{"7.0", false}, Case{"7e0", false}, Case{"4294967296", false}, Case{"\"7\"", false},
                        Case{"null", false}, Case{"true", false}}) {
    auto doc = parse_document(c.text);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(read_u32(*doc).has_value(), c.ok) << c.text;
  }
  EXPECT_EQ(*read_u32(*parse_document("4294967295")), 4294967295u);
  EXPECT_FALSE(read_u16(*parse_document("65536")));
  EXPECT_EQ(*read_u16(*parse_document("65535")), 65535);
}

TEST(JsonDocument, WordReaderTakesStringOrSingleNullMember) {
  constexpr std::string_view words[] = {"top", "left", "right"};
  struct Case {
    const char* text;
    int index;  // -1: refused
  };
  // "Left" fails because case counts, and the object with two null members because it must have
  // exactly one.
  for (const Case& c : {Case{R"("left")", 1}, Case{R"({"right":null})", 2}, Case{R"("Left")", -1},
                        Case{R"({"left":1})", -1}, Case{R"({})", -1}, Case{R"({"top":null,"left":null})", -1},
                        Case{"null", -1}, Case{"1", -1}}) {
    auto r = read_word(*parse_document(c.text), words);
    if (c.index < 0) {
      EXPECT_FALSE(r) << c.text;
    } else {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, static_cast<std::size_t>(c.index)) << c.text;
    }
  }
  auto bad = read_word(*parse_document(R"("up")"), words);
  // The message has to quote the refused word, so a user can find it in the file.
  EXPECT_NE(bad.error().text().find("`up`"), std::string::npos);
}

TEST(JsonDocument, RecordReaderRefusesRepeatsAndWrongShapes) {
  constexpr std::string_view keys[] = {"a", "b"};
  // Equal limits of 2 mean that the array form needs exactly two elements.
  RecordShape shape{"struct Pair", keys, 2, 2};
  std::vector<std::size_t> order;
  auto reader = [&](std::size_t i, const Value&) -> Status {
    order.push_back(i);
    return {};
  };
  auto ok = read_record(*parse_document(R"({"b":1,"x":[1],"a":2})"), shape, reader);
  ASSERT_TRUE(ok);
  // "b", key 1, comes first in the text, so the callback sees 1 before 0; the unknown "x" never
  // reaches it.
  EXPECT_EQ(order, (std::vector<std::size_t>{1, 0}));

  auto dup = read_record(*parse_document(R"({"a":1,"a":2})"), shape, reader);
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().text().find("duplicate field `a`"), std::string::npos);
  // One element and three elements both fail the length check, before the callback is called.
  EXPECT_FALSE(read_record(*parse_document("[1]"), shape, reader));
  EXPECT_FALSE(read_record(*parse_document("[1,2,3]"), shape, reader));
  auto wrong = read_record(*parse_document("\"x\""), shape, reader);
  ASSERT_FALSE(wrong);
  // A string is neither an object nor an array, so the type error names the record through
  // shape.name.
  EXPECT_NE(wrong.error().text().find("struct Pair"), std::string::npos);
}

TEST(JsonDocument, FromParsedJsonKeepsKinds) {
  nlohmann::json j = nlohmann::json::parse(R"({"n":-2,"u":3,"f":1.5,"s":"x","l":[true,null]})");
  Value v = from_json(j);
  ASSERT_TRUE(v.is_object());
  ASSERT_EQ(v.members.size(), 5u);
  // nlohmann's object is sorted by key.
  EXPECT_EQ(v.members[0].name, "f");
  // Sorted, the keys are f, l, n, s, u, which puts n at index 2 and u at index 4.
  EXPECT_EQ(v.members[0].value.kind, Value::Kind::floating);
  EXPECT_EQ(v.members[2].value.kind, Value::Kind::signed_integer);
  EXPECT_EQ(v.members[4].value.kind, Value::Kind::unsigned_integer);
  EXPECT_EQ(v.members[1].value.items.size(), 2u);
}

}  // namespace
}  // namespace quillmoth::jsondoc
