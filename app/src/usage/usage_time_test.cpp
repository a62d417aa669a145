#include "usage/usage_time.h"

#include <gtest/gtest.h>

#include <limits>

namespace quillmoth {
namespace {

// The usage reader is the timestamp module's: offsets, separators, fractions cut (never
// rounded), instants before 1970 floored, and anything else refused.
TEST(UsageTime, Rfc3339Instants) {
  struct Case {
    const char* text;
    std::optional<int64_t> ms;
  };
  const Case cases[] = {
      {"2025-03-01T10:00:00Z", 1740823200000},
      {"2025-03-01t10:00:00z", 1740823200000},
      {"2025-03-01 12:30:00+02:30", 1740823200000},
      {"2025-03-01T05:00:00-05:00", 1740823200000},
      {"2025-03-01T10:00:00.9999999Z", 1740823200999},
      {"1969-12-31T23:59:59.9995Z", -1},
      {"2024-02-29T00:00:00Z", 1709164800000},
      {"2025-02-29T00:00:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T10:00:00", std::nullopt},
      {"2025-03-01T10:00:00.Z", std::nullopt},
      {"2025-03-01T10:00:00+0200", std::nullopt},
      {" 2025-03-01T10:00:00Z", std::nullopt},
      {"2025-03-01T10:00:00Z ", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rfc3339_unix_ms(c.text), c.ms) << c.text;
  auto t = parse_rfc3339("2025-03-01T10:00:00.1234567Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->unix_seconds, 1740823200);
  EXPECT_EQ(t->nanos, 123456000u);
}

// The fraction keeps every digit it needs and no more, in groups of three.
TEST(UsageTime, FractionsOfTheOffsetForm) {
  struct Case {
    int64_t secs;
    uint32_t nanos;
    const char* text;
  };
  const Case cases[] = {
      {1748765730, 0, "2025-06-01T08:15:30+00:00"},
      {1748765730, 250000000, "2025-06-01T08:15:30.250+00:00"},
      {1748765730, 1000, "2025-06-01T08:15:30.000001+00:00"},
      {1748765730, 999999999, "2025-06-01T08:15:30.999999999+00:00"},
      {253402300799, 5, "9999-12-31T23:59:59.000000005+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_nanos_plus_offset(c.secs, c.nanos), c.text) << c.text;
}

// File times in nanoseconds need more than 64 bits only far ahead; every digit is kept.
TEST(UsageTime, FileTimeNanos) {
  EXPECT_EQ(file_time_nanos_text({0, 0}), "0");
  EXPECT_EQ(file_time_nanos_text({1, 5}), "1000000005");
  EXPECT_EQ(file_time_nanos_text({1748765730, 250000000}), "1748765730250000000");
  EXPECT_EQ(file_time_nanos_text({std::numeric_limits<time_t>::max(), 999999999}),
            "9223372036854775807999999999");
  EXPECT_EQ(file_time_nanos_text({-1, 0}), std::nullopt);
}

}  // namespace
}  // namespace quillmoth
