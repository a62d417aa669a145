/*
 * Checks the millisecond count against two inclusive bounds before the chrono conversion, so the
 * formatter is handed only years that fit in four digits.
 */
#include "monitors/epoch_millis.h"

#include "base/timestamps.h"

namespace quillmoth::monitors {

std::optional<std::string> epoch_millis_rfc3339(std::int64_t millis) {
  // 0001-01-01T00:00:00.000Z and 9999-12-31T23:59:59.999Z.
  constexpr std::int64_t kFirst = -62135596800000;
  constexpr std::int64_t kLast = 253402300799999;
  if (millis < kFirst || millis > kLast) return std::nullopt;
  using namespace std::chrono;
  return format_rfc3339_ms(time_point<system_clock, milliseconds>(milliseconds(millis)));
}

}  // namespace quillmoth::monitors
