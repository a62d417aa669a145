// Unicode text rules of the MCP records, through ICU: trimming of White_Space code
// points, full lower-casing, and the check of an endpoint URL as a browser parses it.
#pragma once

#include <string>
#include <string_view>

namespace quillmoth::workbench::mcp {

// `text` without Unicode White_Space code points at both ends. Bytes that are not UTF-8
// are kept as they are (they are never white space).
std::string trim_unicode(std::string_view text);

// Full Unicode lower-casing (root locale, so "İ" becomes "i" + U+0307); text that is not
// UTF-8 is returned unchanged.
std::string lower_unicode(std::string_view text);

// True when `text` parses as an absolute URL under the WHATWG URL Standard (hosts
// outside ASCII through IDNA) with scheme http or https and a host, and holds no control
// character: the only endpoints an agent is given. "javascript:alert(1)",
// "file:///etc/passwd", "localhost:8080/mcp" (scheme "localhost") and
// "http://exa mple.com/" are refused. Only accepts or refuses; nothing is normalised.
bool is_web_url(std::string_view text);

}  // namespace quillmoth::workbench::mcp
