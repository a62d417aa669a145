#include "base/util/secure_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/util/errno_text.h"
#include "base/util/uuid.h"

namespace quillmoth {
namespace {

TEST(SecureRandom, FillsBuffersOfAnyLengthWithFreshBytes) {
  // 300 bytes pass the 256 the kernel promises to give in one read.
  for (std::size_t length : {0u, 1u, 16u, 300u, 4096u}) {
    // The untouched buffer counts as seen: a fill that wrote nothing repeats it.
    std::set<std::vector<unsigned char>> seen{std::vector<unsigned char>(length, 0)};
    for (int i = 0; i < 8; ++i) {
      std::vector<unsigned char> bytes(length, 0);
      ASSERT_TRUE(fill_secure_random(bytes)) << length;
      if (length >= 16) {
        EXPECT_TRUE(seen.insert(bytes).second) << "repeated " << length << " bytes";
      }
    }
  }
}

TEST(SecureRandom, TouchesEveryByteOfALongBuffer) {
  // A fill that stopped short would leave a run of the preset at the end.
  std::vector<unsigned char> bytes(1 << 16, 0xa5);
  ASSERT_TRUE(fill_secure_random(bytes));
  std::size_t tail = 0;
  while (tail < bytes.size() && bytes[bytes.size() - 1 - tail] == 0xa5) ++tail;
  EXPECT_LT(tail, 4u);
}

// A scripted source: each call plays the next step (bytes given, or -1 with an errno).
struct Step {
  ssize_t result;
  int err;
};
std::vector<Step> g_steps;
std::size_t g_next;
unsigned char g_value;

ssize_t scripted_read(void* buffer, std::size_t length, unsigned) {
  if (g_next >= g_steps.size()) return -1;  // more calls than scripted: errno left as set
  const Step s = g_steps[g_next++];
  if (s.result < 0) {
    errno = s.err;
    return -1;
  }
  const auto n = std::min(static_cast<std::size_t>(s.result), length);
  std::memset(buffer, ++g_value, n);
  return static_cast<ssize_t>(n);
}

TEST(SecureRandom, ResumesShortAndInterruptedReadsAndReportsFailures) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool ok;
    std::string error;
  };
  const Case cases[] = {
      {"one read", {{10, 0}}, true, ""},
      {"short reads", {{3, 0}, {4, 0}, {3, 0}}, true, ""},
      {"interrupted by a signal", {{-1, EINTR}, {5, 0}, {-1, EINTR}, {5, 0}}, true, ""},
      {"no source", {{-1, ENOSYS}}, false, "系统随机数来源不可用：" + errno_reason(ENOSYS)},
      {"fails midway", {{4, 0}, {-1, EFAULT}}, false, "系统随机数来源不可用：" + errno_reason(EFAULT)},
      {"gives nothing", {{0, 0}}, false, "系统随机数来源不可用：读写出错"},
  };
  for (const auto& c : cases) {
    g_steps = c.steps;
    g_next = 0;
    g_value = 0;
    unsigned char bytes[10] = {};
    const Status got = detail::fill_secure_random(bytes, &scripted_read);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    EXPECT_EQ(g_next, c.steps.size()) << c.name << ": every step played, no more";
    if (c.ok) {
      EXPECT_NE(bytes[9], 0) << c.name << ": the last byte filled";
    } else if (!got) {
      EXPECT_EQ(got.error(), c.error) << c.name;
    }
  }
}

TEST(Uuid, IsVersionFourInLowerCaseAndFresh) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4();
    EXPECT_TRUE(std::regex_match(id, form)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

}  // namespace
}  // namespace quillmoth
