#include <gtest/gtest.h>

#include "platform/process.h"
#include "test_env.h"

namespace quillmoth::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LinuxProcess, FeedsStandardInputAndReportsExitStatus) {
  fs::path out = testing::test_root() / "out.txt";
  auto child = process_launcher().start({"/bin/sh", {"-c", "cat > \"$0\"; exit 3", out.string()}, true});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child)->write_stdin("hello"));
  (*child)->close_stdin();
  auto status = (*child)->wait_for(5s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ(**status, 3);
  EXPECT_EQ(testing::read_file(out), "hello");
}

TEST(LinuxProcess, HungChildTimesOutAndCanBeKilled) {
  auto child = process_launcher().start({"/bin/sleep", {"30"}, true});
  ASSERT_TRUE(child);
  auto t0 = std::chrono::steady_clock::now();
  auto status = (*child)->wait_for(200ms);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  (*child)->kill();
  auto after = (*child)->wait_for(0ms);
  ASSERT_TRUE(after && after->has_value());
  EXPECT_EQ(**after, 128 + 9);
}

TEST(LinuxProcess, WritingToAChildThatClosedItsInputFailsWithoutASignal) {
  auto child = process_launcher().start({"/bin/true", {}, true});
  ASSERT_TRUE(child);
  ASSERT_TRUE((*child)->wait_for(5s));
  std::string big(1 << 20, 'x');
  EXPECT_FALSE((*child)->write_stdin(big));  // EPIPE, and this process is still alive
}

TEST(LinuxProcess, MissingProgramFailsToStart) {
  EXPECT_FALSE(process_launcher().start({testing::test_root() / "no-such-program", {}, true}));
}

}  // namespace
}  // namespace quillmoth::platform
