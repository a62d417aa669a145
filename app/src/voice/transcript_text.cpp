/*
 * Peels wrappers from a string in a fixed order: tags, then fence, then quotes. Each step trims
 * its result so the next one finds its marks at the very ends. Each wrapper is taken off once, so
 * tags inside a fence stay in the text.
 */
#include "voice/transcript_text.h"

#include <vector>

#include "base/util/utf8.h"

namespace quillmoth::voice {

namespace {

std::string trimmed(std::string_view s) { return std::string(utf8::trim_white_space(s)); }

bool starts(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

std::string unfence(const std::string& text) {
  const auto nl = text.find('\n');
  if (nl == std::string::npos || nl + 1 >= text.size()) return text;
  std::vector<std::string_view> lines;
  std::string_view rest = std::string_view(text).substr(nl + 1);
  while (true) {
    const auto at = rest.find('\n');
    std::string_view line = rest.substr(0, at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    rest = rest.substr(at + 1);
  }
  // The last line is the one with the closing fence. For "```\n```" it is the sole entry, and the
  // result is empty.
  lines.pop_back();
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  return trimmed(joined);
}

std::string unquote(const std::string& text) {
  // A lone quote mark would match as both opening and closing mark, and the inner length below
  // would wrap below zero.
  if (text.find('\n') != std::string::npos || utf8::count_scalars(text) < 2) return text;
  std::string_view open, close;
  if (starts(text, "\"") && ends(text, "\"")) open = close = "\"";
  else if (starts(text, "\u201C") && ends(text, "\u201D")) open = "\u201C", close = "\u201D";
  else return text;
  std::string_view inner = std::string_view(text).substr(open.size(), text.size() - open.size() - close.size());
  if (inner.find(open) != std::string_view::npos || inner.find(close) != std::string_view::npos) return text;
  return trimmed(inner);
}

}  // namespace

std::string clean_transcript_text(std::string_view input) {
  std::string text = trimmed(input);
  constexpr std::string_view kOpen = "<transcript>", kClose = "</transcript>";
  // 25 is 12 bytes of opening tag plus 13 of closing tag, so the two cannot overlap and the length
  // cannot underflow.
  if (text.size() >= 25 && starts(text, kOpen) && ends(text, kClose))
    text = trimmed(std::string_view(text).substr(kOpen.size(), text.size() - kOpen.size() - kClose.size()));
  if (text.size() >= 7 && starts(text, "```") && ends(text, "```")) text = unfence(text);
  text = unquote(text);
  return trimmed(text);
}

}  // namespace quillmoth::voice
