/*
 * Scans the text once, tracking depth and string state, and stops at the first opening bracket
 * past the limit.
 */
#include "base/util/json_nesting.h"

namespace quillmoth {

bool json_nesting_within(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only above zero, so a stray closing bracket cannot wrap the unsigned depth.
      --depth;
    }
  }
  return true;
}

}  // namespace quillmoth
