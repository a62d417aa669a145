#include "usage/usage_parse_ahead.h"

#include <gtest/gtest.h>

#include "test_env.h"
#include "base/timestamps.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
using quillmoth::testing::test_root;
using quillmoth::testing::write_file;

std::string token_line(int file, int n) {
  return "{\"timestamp\":\"2025-01-01T00:00:" + std::to_string(10 + n) +
         "Z\",\"type\":\"event_msg\",\"payload\":{\"type\":\"token_count\",\"session_id\":\"s" + std::to_string(file) +
         "\",\"info\":{\"last_token_usage\":{\"input_tokens\":" + std::to_string(file + 1) +
         ",\"output_tokens\":1}}}}\n";
}

// Files of different lengths, some unreadable and some not asked for, through more
// threads than the window holds, with windows that wake the waiting threads after each
// file taken or only after several: every file asked for comes back in order with what
// a serial read gives, failures included.
TEST(UsageParseAhead, GivesEachFileInOrderAsASerialReadWould) {
  ASSERT_TRUE(set_local_time_zone("UTC").has_value());
  std::vector<std::string> files;
  std::vector<bool> wanted;
  for (int f = 0; f < 200; ++f) {
    fs::path p = test_root() / "sessions" / ("rollout-" + std::to_string(f) + ".jsonl");
    std::string body;
    for (int n = 0; n < (f * 13) % 40; ++n) body += token_line(f, n);
    if (f % 11 == 5) body += "\xff\n";
    if (f % 17 != 3) write_file(p, body);  // some are missing
    files.push_back(p.native());
    wanted.push_back(f % 7 != 0);
  }
  for (const std::size_t window : {1, 3, 17, 64}) {
    SCOPED_TRACE(window);
    UsageParseAhead ahead(files, wanted, 4, window);
    for (size_t i = 0; i < files.size(); ++i) {
      if (!wanted[i]) continue;
      auto got = ahead.take(i);
      auto expected = parse_usage_log_lines(files[i], TaskSource::codex, UsageCursor{});
      ASSERT_EQ(got.has_value(), expected.has_value()) << files[i];
      if (!got) {
        EXPECT_EQ(got.error(), expected.error());
        continue;
      }
      EXPECT_EQ(got->records, expected->records) << files[i];
      EXPECT_EQ(got->cursor.offset, expected->cursor.offset) << files[i];
    }
    EXPECT_FALSE(ahead.take(0).has_value());  // not asked for
  }
}

// Ended before everything was taken (the repair stopped early): the workers stop and
// are joined instead of waiting for room forever.
TEST(UsageParseAhead, EndsWithFilesLeftUntaken) {
  std::vector<std::string> files;
  for (int f = 0; f < 40; ++f) {
    files.push_back((test_root() / ("rollout-" + std::to_string(f) + ".jsonl")).native());
    write_file(files.back(), token_line(f, 0));
  }
  UsageParseAhead ahead(files, std::vector<bool>(files.size(), true), 3, 2);
  ASSERT_TRUE(ahead.take(0).has_value());
}

}  // namespace
}  // namespace quillmoth
