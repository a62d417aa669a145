/*
 * Builds the result in a single pass that decodes one character at a time, so the limit counts
 * characters and never splits one.
 */
#include "monitors/display_text.h"

#include "base/util/utf8.h"

namespace quillmoth::monitors {
namespace {

bool is_separator(char32_t c) {
  return c <= 0x20 || (c >= 0x7F && c <= 0x9F) || utf8::is_white_space(c);
}

}  // namespace

std::optional<std::string> collapse_display_text(std::string_view text, std::size_t limit) {
  std::string out;
  std::size_t count = 0;
  bool last_separator = false;
  std::size_t pos = 0;
  while (pos < text.size() && count < limit) {
    char32_t c = utf8::decode_at(text, pos);
    if (is_separator(c)) {
      if (count > 0 && !last_separator) {
        out.push_back(' ');
        ++count;
      }
      last_separator = true;
    } else {
      utf8::append(out, c);
      ++count;
      last_separator = false;
    }
  }
  // One removal is enough, since a run adds a single space. With a limit of 3, "ab cd" stops at
  // "ab " and becomes "ab".
  if (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quillmoth::monitors
