// Texts shown to the user or written to the log: display cleaning of agent texts, the
// shortening of log reasons, and the strict reading of an adapter name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/task_source.h"
#include "base/util/result.h"

namespace quillmoth {

// `text` without its control characters (U+0000-U+001F, U+007F-U+009F); nothing is put
// in their place.
std::string strip_control_chars(std::string_view text);

// Cleans a text for display: control characters removed, Unicode white space trimmed,
// none when empty, then cut to its first 160 scalar values (no ellipsis).
std::optional<std::string> clean_display_text(const std::optional<std::string>& text);

// `text` unchanged when at most 80 bytes, else its first 40 scalar values and "…".
std::string truncate_for_log(std::string_view text);

// The adapter whose text equals `text` exactly: one of the nine agent sources. Any
// other text, "unknown" included, fails with "unknown source".
Result<TaskSource> parse_adapter_source(std::string_view text);

}  // namespace quillmoth
