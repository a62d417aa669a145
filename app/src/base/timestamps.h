// Agent times into the one stored form, RFC 3339 in UTC with exactly three fraction
// digits and "Z" (2025-03-04T05:06:07.089Z), and the local zone used for plain times.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/util/result.h"

namespace date {
class time_zone;
}

namespace quillmoth {

// Normalises an agent's time text; never fails. Trims Unicode white space; a blank text
// gives the current time; an RFC 3339 date-time with offset ("T", "t" or a space between
// date and time, any number of fraction digits, "Z"/"z"/±hh:mm) gives its instant; a
// plain "YYYY-MM-DD[T| ]HH:MM:SS[.fff...]" is local time of `zone` (a repeated local
// time takes the earlier instant, a skipped one is unreadable); anything else comes
// back trimmed and unchanged. Digits past the milliseconds are cut, not rounded.
std::string normalize_timestamp(std::string_view text);
std::string normalize_timestamp(std::string_view text, const date::time_zone& zone);

// Reads an RFC 3339 date-time with offset as normalize_timestamp does (the whole text,
// untrimmed; fraction cut to microseconds); none when it is not one.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_rfc3339_instant(std::string_view text);

// The current UTC time in the stored form.
std::string now_rfc3339_ms();

// An instant in the stored form (milliseconds cut).
std::string format_rfc3339_ms(std::chrono::system_clock::time_point instant);
std::string format_rfc3339_ms(
    std::chrono::time_point<std::chrono::system_clock, std::chrono::milliseconds> instant);

// An instant's UTC second as "%Y%m%d-%H%M%S", the stamp in the names of kept copies.
std::string compact_utc_stamp(std::chrono::system_clock::time_point instant);

// The machine's local zone: the one set by set_local_time_zone, else $TZ when it names
// a known zone, else the system's zone, else UTC. The machine's zone is chosen and its
// rules read once, as the program starts; a pinned zone's when it is pinned.
const date::time_zone& local_time_zone();

// Pins the local zone by IANA name (tests pin "Asia/Shanghai" or "Europe/Berlin");
// an empty name goes back to the machine's zone. Fails with the library's message for
// an unknown name, leaving the zone as it was.
Status set_local_time_zone(std::string_view iana_name);

}  // namespace quillmoth
