/*
 * Cleans and shortens texts by decoding UTF-8, so that cuts fall between scalar values and not
 * inside one, and matches adapter names by exact comparison.
 */
#include "tasks/task_text.h"

#include "base/util/utf8.h"

namespace quillmoth {

namespace {
constexpr std::size_t kDisplayTextLimit = 160;
constexpr std::size_t kLogTextBytes = 80;
constexpr std::size_t kLogTextScalars = 40;
}  // namespace

std::string strip_control_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    // decode_at moves `pos` past the scalar, so `start` marks where its bytes begin.
    const std::size_t start = pos;
    const char32_t c = utf8::decode_at(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
    out.append(text.substr(start, pos - start));  // keep the original bytes
  }
  return out;
}

std::optional<std::string> clean_display_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string stripped = strip_control_chars(*text);
  // A view into `stripped`, which must therefore outlive it; the return makes a copy.
  const std::string_view trimmed = utf8::trim_white_space(stripped);
  if (trimmed.empty()) return std::nullopt;
  return std::string(utf8::first_scalars(trimmed, kDisplayTextLimit));
}

std::string truncate_for_log(std::string_view text) {
  // The test counts bytes but the cut counts scalars: 27 three-byte characters (81 bytes) stay
  // whole and still gain the "…".
  if (text.size() <= kLogTextBytes) return std::string(text);
  std::string out(utf8::first_scalars(text, kLogTextScalars));
  out += "…";
  return out;
}

Result<TaskSource> parse_adapter_source(std::string_view text) {
  for (TaskSource s : kAdapterSources) {
    if (task_source_text(s) == text) return s;
  }
  return fail("unknown source");
}

}  // namespace quillmoth
