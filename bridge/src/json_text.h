// Strict JSON parsing for the bridge: RFC 8259, one value, only white space after it,
// at most 127 levels of nested arrays and objects; the last of repeated keys counts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmoth::bridge {

// Objects keep their members in byte order of the keys, which is the order the inbox
// event files are written in.
using Json = nlohmann::json;

inline constexpr int kMaxJsonDepth = 127;

// Parses `text` (valid UTF-8, taken as it is: no trimming, a leading byte-order mark is
// an error). The error is the parser's description naming line and column, such as
// "parse error at line 2, column 10: syntax error while parsing value - ...".
std::expected<Json, std::string> parse_json_text(std::string_view text);

}  // namespace quillmoth::bridge
