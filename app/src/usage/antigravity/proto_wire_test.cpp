/*
 * Feeds hand-encoded bytes to the protobuf reader and checks both what it accepts and the exact
 * error text of what it refuses. A table covers the wire level; the later assertions cover the
 * field readers. Each encoded message sits in a named string, because the parsed fields hold views
 * into it and would dangle over a temporary.
 */
#include "usage/antigravity/proto_wire.h"

#include <gtest/gtest.h>

#include "usage/antigravity/proto_test_support.h"

namespace quillmoth {
namespace {

using antigravity_test::Proto;

TEST(ProtoReader, WireFormatTable) {
  struct Case { const char* name; std::string bytes; const char* error; };
  // Each row starts with a key byte, field number times 8 plus wire type: 0x12 is field 2,
  // length-delimited. In the first row 0x96 0x01 gives 22 + (1 << 7) = 150. A null error means the
  // bytes must parse.
  const Case cases[] = {
      {"varint 150", std::string("\x08\x96\x01", 3), nullptr},
      {"empty", "", nullptr},
      {"truncated varint", std::string("\x08\x96", 2), "truncated varint"},
      {"11-byte varint", std::string("\x08") + std::string(10, '\xff') + "\x01", "varint overflow"},
      {"tenth byte 2", std::string("\x08") + std::string(9, '\x80') + "\x02", "varint overflow"},
      {"key 0", std::string("\x00\x01", 2), "invalid protobuf field"},
      {"wire type 3", std::string("\x0b", 1), "unsupported protobuf wire type"},
      {"length past end", std::string("\x12\x05" "ab", 4), "truncated protobuf"},
      {"fixed64 short", std::string("\x09\x01\x02", 3), "truncated protobuf"},
      {"fixed32", std::string("\x0d\x01\x02\x03\x04", 5), nullptr},
  };
  for (const Case& c : cases) {
    auto r = parse_proto_fields(c.bytes);
    if (!c.error) {
      EXPECT_TRUE(r.has_value()) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  const std::string fb = Proto().s(7, "first").s(11, "x").s(11, "last").u(3, 1).bytes;  // fields view into it
  auto f = parse_proto_fields(fb);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(read_proto_text_field_11_or_7(*f).value(), "last");
  EXPECT_EQ(read_proto_counter_field(*f, 4).value(), 0u);
  EXPECT_EQ(read_proto_counter_field(*f, 11).error(), "unexpected scalar type");
  EXPECT_EQ(read_proto_string_field(*f, 3).error(), "unexpected message type");
  const std::string b7 = Proto().s(7, "seven").bytes;
  auto only7 = parse_proto_fields(b7);
  EXPECT_EQ(read_proto_text_field_11_or_7(*only7).value(), "seven");
  // Field 11 is valid and would win, yet the bad UTF-8 in field 7 must still fail the read.
  const std::string bb = Proto().s(11, "ok").s(7, "\xff").bytes;
  auto bad7 = parse_proto_fields(bb);
  EXPECT_EQ(read_proto_text_field_11_or_7(*bad7).error(), "invalid protobuf string");
  const std::string bg = Proto().u(2, 1ULL << 63).bytes;
  auto big = parse_proto_fields(bg);
  EXPECT_EQ(read_proto_counter_field(*big, 2).error(), "invalid token counter");
}

}  // namespace
}  // namespace quillmoth
