// UTF-8 text by Unicode scalar values: strict validation, decoding, counting, cutting and
// trimming the Unicode White_Space characters. Bytes that are not valid UTF-8 count as one unit each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmoth::utf8 {

// Replacement for a byte that does not start a valid sequence.
inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes the scalar value that starts at `pos` and moves `pos` past it. An invalid or
// truncated sequence gives kReplacement and moves one byte. `pos` must be < s.size().
char32_t decode_at(std::string_view s, std::size_t& pos);

// Appends the UTF-8 form of `c` (a scalar value; surrogates and values past U+10FFFF
// are written as U+FFFD).
void append(std::string& out, char32_t c);

// True when every byte of `s` belongs to a well-formed sequence of a scalar value (no
// overlong forms such as C0 80, no surrogates, nothing past U+10FFFF, no cut-off
// sequence). The empty text is valid. The one check for every reader of outside text.
bool is_valid(std::string_view s);

// True for the 25 code points of Unicode's White_Space property.
bool is_white_space(char32_t c);

// `s` without White_Space characters at both ends.
std::string_view trim_white_space(std::string_view s);

// The number of scalar values (invalid bytes count one each).
std::size_t count_scalars(std::string_view s);

// The first `n` scalar values of `s` (all of it when it has fewer). Never cuts a
// sequence in half.
std::string_view first_scalars(std::string_view s, std::size_t n);

}  // namespace quillmoth::utf8
