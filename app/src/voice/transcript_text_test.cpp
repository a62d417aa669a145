/*
 * Runs a table of inputs through clean_transcript_text and compares each result with the expected
 * text, printing the input when they differ.
 */
#include "voice/transcript_text.h"

#include <gtest/gtest.h>

namespace quillmoth::voice {
namespace {

TEST(TranscriptText, WrappersAreTakenOff) {
  struct Case {
    std::string in, out;
  };
  // Incomplete wrappers must come through unchanged apart from trimming: "```abc\n" loses its
  // newline first, and the remaining six bytes do not end in a fence.
  const Case cases[] = {
      {"  <transcript>  你好世界  </transcript>\u3000", "你好世界"},
      {"<transcript></transcript>", ""},
      {"<transcript>x</transcript", "<transcript>x</transcript"},
      {"```text\nfirst line\r\nsecond line\n```", "first line\nsecond line"},
      {"```word```", "```word```"},
      {"```\n```", ""},
      {"```abc\n", "```abc"},
      {"```", "```"},
      {"\"hello there\"", "hello there"},
      {"\"say \"hi\" now\"", "\"say \"hi\" now\""},
      {"\"two\nlines\"", "\"two\nlines\""},
      {"\u201C你好\u201D", "你好"},
      {"\"\"", ""},
      {"\"", "\""},
      {"  plain text \n", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_transcript_text(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillmoth::voice
