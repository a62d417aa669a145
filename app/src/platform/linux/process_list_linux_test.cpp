#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process_list.h"

namespace quillmoth::platform {
namespace {

TEST(ProcessListLinux, FindsThisProcessByNameAndImageAndWalksToTheEndOtherwise) {
  auto list = make_system_process_list();
  const int self = static_cast<int>(::getpid());
  std::optional<ProcessEntry> seen;
  auto found = list->find([&](const ProcessEntry& e) {
    if (e.pid != self) return false;
    seen = e;
    return true;
  });
  ASSERT_TRUE(found.has_value()) << found.error();
  EXPECT_TRUE(*found);
  ASSERT_TRUE(seen);
  // The test program's own name, as the system shortens it, and its image file name.
  EXPECT_FALSE(seen->name.empty());
  ASSERT_TRUE(seen->image_name);
  EXPECT_TRUE(seen->image_name->starts_with(seen->name.substr(0, 10))) << *seen->image_name;
  EXPECT_EQ(seen->image_name->find('/'), std::string::npos);

  int walked = 0;
  auto none = list->find([&](const ProcessEntry&) {
    ++walked;
    return false;
  });
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  EXPECT_GE(walked, 2);  // at least this process and its parent
}

}  // namespace
}  // namespace quillmoth::platform
