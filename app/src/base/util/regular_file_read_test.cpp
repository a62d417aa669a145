/*
 * Checks read_regular_file against real files of many types, and read_failure on the errors it
 * gives. The first test runs a table of crafted files through one path; the second covers the
 * exact bound, the caller's name for the file in the message, and the kinds and wordings of the
 * resulting Error.
 */
#include "base/util/regular_file_read.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>

#include "crafted_files.h"
#include "test_env.h"

namespace quillmoth {
namespace {
using testing::Crafted;

struct Case {
  Crafted kind;
  std::optional<FileReadFailure> failure;  // none: the content is read
  std::string reason;
};

TEST(RegularFileRead, EachCraftedFileIsReadOrRefusedAtOnce) {
  // The over_limit row expects "1.0 MB" against a limit of 1 MB: the size is rounded to one
  // decimal, so a file just past the bound shows the same figure as the bound.
  constexpr std::uintmax_t kLimit = 1 << 20;
  const std::vector<Case> cases = {
      {Crafted::fifo, FileReadFailure::not_regular, "不是普通文件（命名管道），已拒绝读取"},
      {Crafted::dev_zero_link, FileReadFailure::not_regular, "不是普通文件（字符设备），已拒绝读取"},
      {Crafted::over_limit, FileReadFailure::too_large, "文件大小为 1.0 MB，超过配置文件的上限 1 MB；请缩减该文件后重试。"},
      {Crafted::socket, FileReadFailure::not_regular, "不是普通文件（套接字），已拒绝读取"},
      {Crafted::directory, FileReadFailure::system, "Is a directory"},
      {Crafted::dangling_link, FileReadFailure::missing, "No such file or directory"},
      {Crafted::regular, std::nullopt, ""},
      {Crafted::link_to_regular, std::nullopt, ""},
  };
  const auto path = testing::test_root() / "agent" / "settings.json";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(testing::crafted_name(c.kind)));
    // Each round puts the next kind at the same path, so only the file's type or size differs
    // between cases.
    testing::craft_file(path, c.kind, kLimit, "{\"a\":1}\n");
    const auto started = std::chrono::steady_clock::now();
    auto read = read_regular_file(path, kLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    if (!c.failure) {
      ASSERT_TRUE(read.has_value()) << read.error().reason;
      EXPECT_EQ(*read, "{\"a\":1}\n");
      continue;
    }
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, *c.failure);
    EXPECT_EQ(read.error().reason, c.reason);
  }
}

TEST(RegularFileRead, ExactlyTheBoundIsReadAndTheKindIsNamed) {
  const auto path = testing::test_root() / "GEMINI.md";
  // 4096 bytes against a bound of 4096 pass because both size checks refuse only what is greater.
  testing::write_file(path, std::string(4096, 'x'));
  ASSERT_TRUE(read_regular_file(path, 4096).has_value());
  // 3 << 20 bytes divided by 1 << 20 prints as 3.0, and the bound 1 << 20 shifted right by 20
  // prints as 1.
  testing::write_file(path, std::string(3u << 20, 'x'));
  auto refused = read_regular_file(path, 1u << 20, "提示词文件");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, "文件大小为 3.0 MB，超过提示词文件的上限 1 MB；请缩减该文件后重试。");
  EXPECT_EQ(read_failure(refused.error(), "无法读取：").text(), "无法读取：" + refused.error().reason);
  EXPECT_EQ(read_failure(refused.error()).kind(), ErrorKind::refused);
  auto missing = read_regular_file(testing::test_root() / "none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(read_failure(missing.error(), {}, ErrnoWords::numbered).text(), "No such file or directory (os error 2)");
  EXPECT_EQ(read_failure(missing.error()).kind(), ErrorKind::not_found);
}

}  // namespace
}  // namespace quillmoth
