// A guard for JSON texts from outside: nlohmann parses and frees any depth without
// recursion, but copying, comparing and dumping a value recurse once per level, so a
// deeply nested document would overflow the stack of whoever touches it next.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillmoth {

// Nesting that no hook payload, event file or agent configuration comes near.
inline constexpr std::size_t kMaxJsonNesting = 512;

// Whether the arrays and objects of `text` nest at most `limit` levels deep, counting
// brackets outside strings. Meant to run before parsing: on a text that is no JSON the
// answer is only a bound, and the parser refuses the text anyway.
bool json_nesting_within(std::string_view text, std::size_t limit = kMaxJsonNesting);

}  // namespace quillmoth
