/*
 * Reads the system time and turns clock readings into UTC text and ids. The text and ids take
 * their time and process id from the Clock passed in, so they depend only on what its two
 * functions return. Dates are worked out by integer arithmetic, so no time zone setting affects
 * them.
 */
#include "clock.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace quillmoth::bridge {
namespace {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01, so a leap day comes last in its year. Day 0 becomes 719468: era 4, yoe
  // 369, doy 306, giving 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so a negative z is shifted first to round down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

}  // namespace

std::uint64_t now_epoch_ms() {
  timespec ts{};
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

Clock system_clock() { return Clock{&now_epoch_ms, &current_pid}; }

std::string format_rfc3339_ms(std::uint64_t epoch_ms) {
  const std::uint64_t secs = epoch_ms / 1000;
  const auto millis = static_cast<unsigned>(epoch_ms % 1000);
  // For 1735787046123 this gives day 20090 and 11046 seconds: 2025-01-02T03:04:06.123Z.
  const auto days = static_cast<std::int64_t>(secs / 86400);
  const auto rem = static_cast<unsigned>(secs % 86400);
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  char buf[48];
  // The largest epoch_ms gives a nine-digit year and 29 characters, so buf holds it and n is the
  // real length.
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u.%03uZ",
                        static_cast<long long>(y), m, d, rem / 3600, rem / 60 % 60, rem % 60, millis);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string now_rfc3339_ms(const Clock& clock) { return format_rfc3339_ms(clock.epoch_ms()); }

// Calls with the same prefix, millisecond and process id give equal ids.
std::string make_unique_id(std::string_view prefix, const Clock& clock) {
  std::string id(prefix);
  id += '-';
  id += std::to_string(clock.epoch_ms());
  id += '-';
  id += std::to_string(clock.pid());
  return id;
}

}  // namespace quillmoth::bridge
