#include "base/util/log_lines_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crafted_files.h"
#include "test_env.h"

namespace quillmoth {
namespace {
using testing::Crafted;

std::vector<std::string> lines_of(const std::filesystem::path& path, const LogLinesLimits& limits,
                                  LogLinesRead* read = nullptr) {
  std::vector<std::string> out;
  auto r = read_log_lines(path, limits, [&](std::string_view line) { out.emplace_back(line); });
  EXPECT_TRUE(r.has_value()) << r.error().reason;
  if (r && read) *read = *r;
  return out;
}

TEST(LogLinesRead, WhatIsNoRegularFileIsRefusedAtOnce) {
  const std::pair<Crafted, std::string> cases[] = {
      {Crafted::fifo, "不是普通文件（命名管道），已拒绝读取"},
      {Crafted::dev_zero_link, "不是普通文件（字符设备），已拒绝读取"},
      {Crafted::socket, "不是普通文件（套接字），已拒绝读取"},
      {Crafted::directory, "Is a directory"},
      {Crafted::dangling_link, "No such file or directory"},
  };
  const auto path = testing::test_root() / "log" / "cli.jsonl";
  for (const auto& [kind, reason] : cases) {
    SCOPED_TRACE(std::string(testing::crafted_name(kind)));
    testing::craft_file(path, kind, 0);
    const auto started = std::chrono::steady_clock::now();
    bool called = false;
    auto r = read_log_lines(path, {}, [&](std::string_view) { called = true; });
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().reason, reason);
    EXPECT_FALSE(called);
  }
}

// A line past its bound is gone past, whether it ends in the buffer or many buffers on;
// the lines around it are read, an unfinished last one included.
TEST(LogLinesRead, LongLinesAreGonePastAndTheRestIsRead) {
  const auto path = testing::test_root() / "log.jsonl";
  const LogLinesLimits limits{1000, 1 << 20};
  testing::write_file(path, "a\r\n" + std::string(1001, 'x') + "\nb\n" + std::string(300000, 'y') + "\n\nc");
  LogLinesRead read;
  EXPECT_EQ(lines_of(path, limits, &read), (std::vector<std::string>{"a\r", "b", "", "c"}));
  EXPECT_EQ(read.long_lines, 2u);
  EXPECT_FALSE(read.cut_short);
  // Exactly the bound is a line; an unfinished long last line is no line.
  testing::write_file(path, std::string(1000, 'z') + "\n" + std::string(5000, 'w'));
  auto lines = lines_of(path, limits, &read);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 1000u);
  EXPECT_EQ(read.long_lines, 1u);
}

// A sparse file far past the pass's bound: only its end is read, from the first line that
// begins there, in bounded time.
TEST(LogLinesRead, AFileLongerThanAPassIsReadFromItsEnd) {
  const auto path = testing::test_root() / "sparse.jsonl";
  testing::write_file(path, "first\n");
  std::filesystem::resize_file(path, std::uintmax_t{2} << 30);  // a 2 GB line of zeros
  {
    std::FILE* f = std::fopen(path.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs("\nlast one\nend", f);
    std::fclose(f);
  }
  const auto started = std::chrono::steady_clock::now();
  LogLinesRead read;
  EXPECT_EQ(lines_of(path, LogLinesLimits{1 << 20, 4 << 20}, &read), (std::vector<std::string>{"last one", "end"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(read.cut_short);
  EXPECT_LE(read.bytes_read, std::uintmax_t{4} << 20);
}

}  // namespace
}  // namespace quillmoth
