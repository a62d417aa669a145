// Time texts of the usage and pricing code: a strict RFC 3339 reader, the calendar-date
// check, the "+00:00" writers and the local calendar date of an instant.
#pragma once

#include <ctime>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoth {

struct UtcInstant {
  int64_t unix_seconds = 0;
  uint32_t nanos = 0;  // 0..999,999,000 (whole microseconds)
};

// Reads "YYYY-MM-DD", "T"/"t"/space, "HH:MM:SS", an optional fraction of one or more
// digits, then "Z"/"z" or "+HH:MM"/"-HH:MM", with nothing after it (the timestamp
// module's reader). Digits after the sixth of the fraction are dropped. Gives the
// instant in UTC, or none.
std::optional<UtcInstant> parse_rfc3339(std::string_view text);

// The instant of an RFC 3339 text in whole milliseconds since 1970 (finer parts dropped,
// rounding toward minus infinity), or none when the text is not RFC 3339.
std::optional<int64_t> rfc3339_unix_ms(std::string_view text);

// True for "%Y-%m-%d" with a day that exists (no 30 February), nothing before or after.
bool is_calendar_date(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS+00:00" for Unix seconds.
std::string format_utc_seconds_plus_offset(int64_t unix_seconds);

// The same with the fraction of `nanos` (below 1,000,000,000) in the fewest of 3, 6 or
// 9 digits that hold it exactly, none for 0: "2025-06-01T08:15:30.250+00:00".
std::string format_utc_nanos_plus_offset(int64_t unix_seconds, uint32_t nanos);

// The nanoseconds since 1970 of a file time (stat's st_mtim) in decimal, the form the
// file fingerprints use; none for a time before 1970.
std::optional<std::string> file_time_nanos_text(const struct timespec& time);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for Unix milliseconds.
std::string format_utc_millis_z(int64_t unix_ms);

// The calendar date "%Y-%m-%d" of an instant in the local zone (local_time_zone()).
std::optional<std::string> local_date_of(int64_t unix_seconds);

// The local calendar date of an RFC 3339 text, or none when it is not RFC 3339.
std::optional<std::string> usage_local_date(std::string_view timestamp);

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d);

// Now, in whole Unix seconds and in milliseconds (UTC).
int64_t unix_now_seconds();
int64_t unix_now_millis();

}  // namespace quillmoth
