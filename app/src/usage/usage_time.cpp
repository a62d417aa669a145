/*
 * Converts between Unix times, RFC 3339 text and calendar dates for the usage code. Text is parsed
 * into whole seconds plus a non-negative fraction, and the formatters split a count into days and
 * a remainder, then get the date from civil_from_days(). All divisions round down, so times before
 * 1970 keep the right day. Only local_date_of() and its caller depend on the local time zone.
 */
#include "usage/usage_time.h"

#include <chrono>
#include <ctime>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/timestamps.h"

namespace quillmoth {
namespace {

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // Written only on success, so a failed read leaves out as it was.
  out = v;
  return true;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Reads "YYYY-MM-DD" at the start of s; fills the parts when the day exists.
bool read_date(std::string_view s, int& y, int& m, int& d) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return false;
  if (!digits(s, 0, 4, y) || !digits(s, 5, 2, m) || !digits(s, 8, 2, d)) return false;
  // The month has to be checked before days_in_month(), which indexes its table with m - 1.
  if (m < 1 || m > 12 || d < 1) return false;
  return static_cast<unsigned>(d) <= days_in_month(y, static_cast<unsigned>(m));
}

}  // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last; January and February belong to the
  // year before. For 1970-01-01 y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 *
  // 146097 + 135080 - 719468 gives day 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // The inverse of days_from_civil(), through the same March-based year. Day 0 gives era 4, doe
  // 135080, yoe 369, doy 306 and mp 10, hence January 1, and the last step moves 1969 on to 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

std::optional<UtcInstant> parse_rfc3339(std::string_view s) {
  auto t = parse_rfc3339_instant(s);
  if (!t) return std::nullopt;
  // Floor, not truncation, keeps the fraction non-negative: half a second before 1970 becomes
  // second -1 with 500000000 nanos. The nanos are whole microseconds.
  auto secs = std::chrono::floor<std::chrono::seconds>(*t);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(*t - secs).count();
  return UtcInstant{secs.time_since_epoch().count(), static_cast<uint32_t>(micros * 1000)};
}

std::optional<int64_t> rfc3339_unix_ms(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return t->unix_seconds * 1000 + static_cast<int64_t>(t->nanos / 1000000);
}

bool is_calendar_date(std::string_view text) {
  int y, m, d;
  // read_date() ignores what follows the tenth character, so the length check is what rejects a
  // full timestamp.
  return text.size() == 10 && read_date(text, y, m, d);
}

std::string format_utc_seconds_plus_offset(int64_t unix_seconds) {
  // Division rounded down by hand: second -1 gives day -1 and remainder 86399, that is
  // 1969-12-31T23:59:59.
  int64_t days = unix_seconds >= 0 ? unix_seconds / 86400 : -((-unix_seconds + 86399) / 86400);
  int64_t rem = unix_seconds - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", y, m, d, rem / 3600,
                     (rem / 60) % 60, rem % 60);
}

std::string format_utc_nanos_plus_offset(int64_t unix_seconds, uint32_t nanos) {
  std::string out = format_utc_seconds_plus_offset(unix_seconds);
  std::string frac;
  // The shortest of no, three, six or nine digits that loses nothing: 500000000 gives ".500", 1500
  // gives ".000001500".
  if (nanos == 0) frac = "";
  else if (nanos % 1000000 == 0) frac = fmt::format(".{:03}", nanos / 1000000);
  else if (nanos % 1000 == 0) frac = fmt::format(".{:06}", nanos / 1000);
  else frac = fmt::format(".{:09}", nanos);
  out.insert(out.size() - std::string_view("+00:00").size(), frac);
  return out;
}

std::optional<std::string> file_time_nanos_text(const struct timespec& time) {
  if (time.tv_sec < 0) return std::nullopt;
  // 128 bits, because a large tv_sec times 1000000000 does not fit in 64.
  unsigned __int128 ns =
      static_cast<unsigned __int128>(time.tv_sec) * 1000000000u + static_cast<unsigned>(time.tv_nsec);
  // Decimal of a 128-bit value.
  std::string digits;
  // The body runs at least once, so a zero time gives "0" and not an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(ns % 10)));
    ns /= 10;
  } while (ns > 0);
  return digits;
}

std::string format_utc_millis_z(int64_t unix_ms) {
  // Rounded down twice, to seconds and then to days: -1 ms is second -1 with 999 ms, printed as
  // 1969-12-31T23:59:59.999Z.
  int64_t secs = unix_ms >= 0 ? unix_ms / 1000 : -((-unix_ms + 999) / 1000);
  int64_t ms = unix_ms - secs * 1000;
  int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", y, m, d, rem / 3600,
                     (rem / 60) % 60, rem % 60, ms);
}

std::optional<std::string> local_date_of(int64_t unix_seconds) {
  try {
    using namespace std::chrono;
    const date::time_zone& zone = local_time_zone();
    // The shift to local time comes before the cut to a day: 23:30 UTC is already the next date in
    // a zone at +08:00.
    auto local = zone.to_local(sys_seconds(seconds(unix_seconds)));
    date::year_month_day ymd(date::floor<date::days>(local));
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  } catch (const std::exception&) {
    // A time zone error ends here as "no date" and does not reach the caller.
    return std::nullopt;
  }
}

std::optional<std::string> usage_local_date(std::string_view timestamp) {
  auto t = parse_rfc3339(timestamp);
  if (!t) return std::nullopt;
  return local_date_of(t->unix_seconds);
}

int64_t unix_now_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

int64_t unix_now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace quillmoth
