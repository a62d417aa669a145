// UTF-8 and Unicode text helpers the bridge needs: strict validation, scalar-value
// walking, Unicode White_Space trimming and byte-order-mark removal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmoth::bridge {

// True when `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing
// above U+10FFFF and no truncated sequence.
bool is_valid_utf8(std::string_view bytes);

// A copy in which each byte that starts no well-formed sequence is replaced by U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

// Decodes the scalar value starting at `pos` of valid UTF-8 text and moves `pos` past it.
// The text must be valid UTF-8 (see is_valid_utf8) and `pos` must be before its end.
char32_t next_scalar(std::string_view text, std::size_t& pos);

// True for the 25 code points of the Unicode White_Space property.
bool is_white_space(char32_t c);

// Valid UTF-8 text without Unicode White_Space at either end.
std::string_view trim_white_space(std::string_view text);

// Removes every U+FEFF at the start, one after another (white space between them stays).
std::string_view strip_leading_boms(std::string_view text);

// A copy in which only the ASCII letters A to Z are made small.
std::string ascii_lower(std::string_view text);

}  // namespace quillmoth::bridge
