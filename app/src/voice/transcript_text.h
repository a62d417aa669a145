// Tidying of the text the speech service recognised: the wrappers a model sometimes puts
// around its answer (transcript tags, a code fence, one pair of quotes) are taken off.
#pragma once

#include <string>
#include <string_view>

namespace quillmoth::voice {

// Trims Unicode white space; then takes the inside of "<transcript>…</transcript>" (25
// bytes or more), of a ``` fence (7 bytes or more: first and last line dropped), and of
// one pair of straight or curly double quotes around a single line that holds no further
// quote of that kind; trims again.
std::string clean_transcript_text(std::string_view text);

}  // namespace quillmoth::voice
