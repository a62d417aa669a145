/*
 * Parses JSON text and compares the value and its written form, so that whole numbers outside the
 * 64-bit ranges survive a read, an edit and a write. Incomplete, trailing or too deeply nested
 * input must come back as an error.
 */
#include "workbench/agent_json.h"

#include <gtest/gtest.h>

namespace quillmoth::workbench {
namespace {

TEST(AgentJson, NumbersBeyondSixtyFourBitsKeepTheirDigits) {
  // 18446744073709551615 is the largest unsigned 64-bit value and still fits, while
  // -9223372036854775809 is one below the smallest signed value and has to be kept as text.
  std::string text =
      R"({"z":1,"big":123456789012345678901234567890,"neg":-9223372036854775809,"u":18446744073709551615,)"
      R"("f":1.5,"s":"é\u0001","a":[],"o":{},"n":[{"k":null}]})";
  auto v = parse_agent_json(text);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(agent_json_number_text((*v)["big"]), "123456789012345678901234567890");
  EXPECT_EQ(agent_json_number_text((*v)["f"]), "");
  EXPECT_EQ(dump_agent_json(*v),
            "{\n"
            "  \"a\": [],\n"
            "  \"big\": 123456789012345678901234567890,\n"
            "  \"f\": 1.5,\n"
            "  \"n\": [\n"
            "    {\n"
            "      \"k\": null\n"
            "    }\n"
            "  ],\n"
            "  \"neg\": -9223372036854775809,\n"
            "  \"o\": {},\n"
            "  \"s\": \"é\\u0001\",\n"
            "  \"u\": 18446744073709551615,\n"
            "  \"z\": 1\n"
            "}");
  // Editing another member leaves the kept number alone, and equal texts compare equal.
  nlohmann::json edited = *v;
  edited["z"] = 2;
  EXPECT_EQ(edited["big"], (*v)["big"]);
  // The written text reads back to the same value.
  EXPECT_EQ(*parse_agent_json(dump_agent_json(*v)), *v);
}

TEST(AgentJson, SyntaxErrorsAndRepeatedNames) {
  EXPECT_FALSE(parse_agent_json("{\"a\":").has_value());
  EXPECT_FALSE(parse_agent_json("[1] x").has_value());
  // 600 balanced brackets are valid JSON syntax, so it is the nesting check that must refuse them.
  EXPECT_FALSE(parse_agent_json(std::string(600, '[') + std::string(600, ']')).has_value());
  EXPECT_EQ(dump_agent_json(*parse_agent_json(R"({"a":1,"a":2})")), "{\n  \"a\": 2\n}");
}

}  // namespace
}  // namespace quillmoth::workbench
