#include "base/util/unique_fd.h"

#include <fcntl.h>

#include <gtest/gtest.h>

namespace quillmoth {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Ownership moves with the object and the descriptor is closed exactly once, by its last
// owner; a released one stays open for its new keeper.
TEST(UniqueFd, ClosesOnceByItsLastOwner) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd first(raw);
    UniqueFd second(std::move(first));
    EXPECT_FALSE(first.valid());
    UniqueFd third;
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));

  int kept = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int replaced = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd holder(replaced);
    holder.reset(kept);
    EXPECT_FALSE(is_open(replaced));
    EXPECT_EQ(holder.release(), kept);
  }
  EXPECT_TRUE(is_open(kept));
  ::close(kept);
}

}  // namespace
}  // namespace quillmoth
