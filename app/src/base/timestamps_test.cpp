/*
 * Checks how time texts become the stored UTC form, with the local zone fixed wherever the result
 * depends on it. A guard object pins the process-wide zone for one scope, and the one-argument
 * normalize_timestamp reads plain times in that zone. Tables pair an input with its exact output;
 * where the current time is expected, a helper checks the form and compares it with a fresh
 * reading of the clock.
 */
#include "base/timestamps.h"

#include <gtest/gtest.h>

#include <regex>

namespace quillmoth {
namespace {

class ZoneGuard {
 public:
  explicit ZoneGuard(const char* name) { EXPECT_TRUE(set_local_time_zone(name)); }
  // An empty name clears the override, so the pin does not leak into whatever runs next.
  ~ZoneGuard() { (void)set_local_time_zone(""); }
};

bool looks_like_now(const std::string& s) {
  static const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  if (!std::regex_match(s, form)) return false;
  // Same form as now, and within a few seconds of it (text order is time order).
  const std::string now = now_rfc3339_ms();
  // Sixteen characters reach through the minutes; the second test covers a minute that turns
  // between the two readings, such as 05:06:59.999 and then 05:07:00.000.
  return s.substr(0, 16) == now.substr(0, 16) || s <= now;
}

// The offset is subtracted, so 23:36:07-05:30 gains 5:30 and lands on 05:06:07 of the next day. An
// offset without its colon or with hour 24 fails the instant reader, and then the local reader
// too, because text is left after the seconds.
TEST(NormalizeTimestamp, ReadsEveryAcceptedFormInAUtcPlus8Zone) {
  ZoneGuard zone("Asia/Shanghai");
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"2025-03-04T05:06:07Z", "2025-03-04T05:06:07.000Z"},
      {"2025-03-04T13:06:07.123456+08:00", "2025-03-04T05:06:07.123Z"},
      {"2025-03-04 13:06:07+08:00", "2025-03-04T05:06:07.000Z"},
      {"2025-03-04t05:06:07.9999z", "2025-03-04T05:06:07.999Z"},
      {"1969-12-31T23:59:59.9999Z", "1969-12-31T23:59:59.999Z"},  // cut, also before 1970
      {"2025-03-03T23:36:07-05:30", "2025-03-04T05:06:07.000Z"},
      {"2025-03-04 13:06:07", "2025-03-04T05:06:07.000Z"},
      {"2025-03-04T13:06:07.5", "2025-03-04T05:06:07.500Z"},
      {"2025-03-04 13:06:07.123", "2025-03-04T05:06:07.123Z"},
      {"  2025-03-04T05:06:07Z  ", "2025-03-04T05:06:07.000Z"},
      {"\u30002025-03-04T05:06:07Z\n", "2025-03-04T05:06:07.000Z"},
      // Unreadable: trimmed, otherwise unchanged.
      {"2025-03-04", "2025-03-04"},
      {"2025-03-04T13:06", "2025-03-04T13:06"},
      {"2025/03/04 13:06:07", "2025/03/04 13:06:07"},
      {"1741064767", "1741064767"},
      {" yesterday ", "yesterday"},
      {"2025-02-30T01:02:03Z", "2025-02-30T01:02:03Z"},
      {"2025-03-04T24:00:00Z", "2025-03-04T24:00:00Z"},
      {"2025-03-04T05:06:07+24:00", "2025-03-04T05:06:07+24:00"},
      {"2025-03-04T05:06:07+0800", "2025-03-04T05:06:07+0800"},
      {"2025-03-04T05:06:07.Z", "2025-03-04T05:06:07.Z"},
      {"2025-03-04T05:06:07Z trailing", "2025-03-04T05:06:07Z trailing"},
      {"2025-03-04 13:06:07 ", "2025-03-04T05:06:07.000Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(normalize_timestamp(c.in), c.out) << c.in;
}

TEST(NormalizeTimestamp, BlankTextGivesTheCurrentTime) {
  for (const char* blank : {"", "   ", "\t\n"}) EXPECT_TRUE(looks_like_now(normalize_timestamp(blank)));
  EXPECT_TRUE(looks_like_now(now_rfc3339_ms()));
}

// In a repeated hour the earlier instant still has the summer offset: 02:30 in Berlin less two
// hours is 00:30Z, and 01:30 in New York plus four is 05:30Z.
TEST(NormalizeTimestamp, DaylightSavingGapsAndRepeats) {
  struct Case {
    const char* zone;
    const char* in;
    const char* out;
  } cases[] = {
      // Europe/Berlin: 2025-03-30 02:00-03:00 skipped; 2025-10-26 02:00-03:00 repeated.
      {"Europe/Berlin", "2025-03-30 02:30:00", "2025-03-30 02:30:00"},
      {"Europe/Berlin", "2025-03-30 03:30:00", "2025-03-30T01:30:00.000Z"},
      {"Europe/Berlin", "2025-10-26 02:30:00", "2025-10-26T00:30:00.000Z"},
      {"Europe/Berlin", "2025-10-26T02:30:00.250", "2025-10-26T00:30:00.250Z"},
      // America/New_York: 2025-03-09 02:00-03:00 skipped; 2025-11-02 01:00-02:00 repeated.
      {"America/New_York", "2025-03-09T02:15:00", "2025-03-09T02:15:00"},
      {"America/New_York", "2025-11-02 01:30:00", "2025-11-02T05:30:00.000Z"},
      {"America/New_York", "2025-07-01 12:00:00", "2025-07-01T16:00:00.000Z"},
  };
  for (const Case& c : cases) {
    // Made inside the loop, so each case drops its pin before the next one sets its own.
    ZoneGuard zone(c.zone);
    EXPECT_EQ(normalize_timestamp(c.in), c.out) << c.zone << " " << c.in;
  }
}

TEST(NormalizeTimestamp, NormalFormIsAFixedPointAndUnknownZonesAreRefused) {
  ZoneGuard zone("Asia/Shanghai");
  const std::string once = normalize_timestamp("2025-03-04 13:06:07.1");
  EXPECT_EQ(normalize_timestamp(once), once);
  // The lookup throws before the override is stored, so the Shanghai pin still holds for the next
  // check.
  EXPECT_FALSE(set_local_time_zone("Nowhere/Atlantis"));
  EXPECT_EQ(normalize_timestamp("2025-03-04 13:06:07"), "2025-03-04T05:06:07.000Z");
}

}  // namespace
}  // namespace quillmoth
