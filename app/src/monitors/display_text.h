// The short display form of an agent's text for task titles and summaries: control
// characters and white space folded into single spaces, cut to a number of characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoth::monitors {

// Walks the text by characters: every run of separators (characters below U+0020, the
// space, U+007F to U+009F and the other Unicode White_Space characters) becomes one
// space, separators before the first other character are dropped, and the walk stops
// once the result holds `limit` characters; a trailing space is removed. None when
// nothing is left. Bytes that are not UTF-8 become U+FFFD.
std::optional<std::string> collapse_display_text(std::string_view text, std::size_t limit);

}  // namespace quillmoth::monitors
