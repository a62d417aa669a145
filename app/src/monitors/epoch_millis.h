// Agent times given as milliseconds since 1970-01-01T00:00:00Z, written in the stored
// form (RFC 3339, UTC, three fraction digits, "Z"); shared by the agent monitors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quillmoth::monitors {

// The stored form of a Unix millisecond count; none when the instant falls outside the
// years 1 to 9999, which the form cannot write.
std::optional<std::string> epoch_millis_rfc3339(std::int64_t millis);

}  // namespace quillmoth::monitors
