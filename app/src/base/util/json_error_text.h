// A JSON reader's failure told in the application's language, with the line and column
// where the reader stopped, for the texts a person reads (banners, refusals).
#pragma once

#include <string>
#include <string_view>

namespace quillmoth {

// nlohmann's parse message ("[json.exception.parse_error.101] parse error at line 3,
// column 5: syntax error while parsing object - unexpected end of input; expected '}'")
// becomes "第 3 行第 5 列：内容意外结束"; the record reader's texts
// ("missing field `x`", "duplicate field `x`", "invalid type: string \"a\", expected a
// boolean at line 2 column 9", "expected value at line 1 column 1 (byte-order mark)", "JSON
// nesting deeper than 128 levels") are said in Chinese the same way. Any other message
// comes back unchanged.
std::string json_error_text(std::string_view message);

}  // namespace quillmoth
