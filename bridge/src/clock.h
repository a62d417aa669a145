// Time and identity of one bridge run: the system clock in milliseconds, RFC 3339 UTC
// text, the process id, and ids made of them. The clock is a value so tests can pin it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmoth::bridge {

struct Clock {
  std::uint64_t (*epoch_ms)();  // whole milliseconds since 1970-01-01 UTC; 0 before it
  std::uint32_t (*pid)();       // the current process id
};

// The system clock and the real process id.
Clock system_clock();

// The system clock as whole milliseconds since the Unix epoch (rounded down), 0 when
// the clock reads earlier than the epoch.
std::uint64_t now_epoch_ms();

// "YYYY-MM-DDTHH:MM:SS.mmmZ" for a time in milliseconds since the epoch.
std::string format_rfc3339_ms(std::uint64_t epoch_ms);

// The clock's current time as format_rfc3339_ms gives it.
std::string now_rfc3339_ms(const Clock& clock);

// `prefix`, "-", the clock's milliseconds, "-", the process id (all decimal).
std::string make_unique_id(std::string_view prefix, const Clock& clock);

}  // namespace quillmoth::bridge
