#include "text.h"

#include "base/util/utf8.h"

namespace quillmoth::bridge {

// The text rules are the application's own (base/util/utf8.cpp, which the bridge builds
// with the settings reader): a hook's text is read exactly as the app reads it.

bool is_valid_utf8(std::string_view bytes) { return utf8::is_valid(bytes); }

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Each byte that starts no well-formed sequence gives U+FFFD; a valid sequence is
  // written again as it was.
  for (std::size_t i = 0; i < bytes.size();) utf8::append(out, utf8::decode_at(bytes, i));
  return out;
}

char32_t next_scalar(std::string_view text, std::size_t& pos) { return utf8::decode_at(text, pos); }

bool is_white_space(char32_t c) { return utf8::is_white_space(c); }

std::string_view trim_white_space(std::string_view text) { return utf8::trim_white_space(text); }

std::string_view strip_leading_boms(std::string_view text) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  while (text.starts_with(bom)) text.remove_prefix(bom.size());
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return out;
}

}  // namespace quillmoth::bridge
