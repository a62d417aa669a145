#include "platform/gtk/page_reply_transport.h"

#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "base/util/log.h"

namespace quillmoth::platform::gtk {
namespace {

// Bytes that cannot stand as they are inside a single-quoted script literal.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['\''] = true;
  t['\\'] = true;
  t[0x7f] = true;
  return t;
}();

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kNeedsEscape[c]) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (c == '\'' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  out.append(text.data() + run, text.size() - run);
}

bool continues_character(std::string_view body, std::size_t at) {
  return at < body.size() && (static_cast<unsigned char>(body[at]) & 0xC0) == 0x80;  // 10xxxxxx
}

// The end of a piece that starts at `from`: `size` bytes on, moved back to the start of a
// character, or on past the first character when that one is longer than `size`.
std::size_t piece_end(std::string_view body, std::size_t from, std::size_t size) {
  if (body.size() - from <= size) return body.size();
  std::size_t end = from + size;
  while (end > from && continues_character(body, end)) --end;
  if (end == from) {
    end = from + 1;
    while (continues_character(body, end)) ++end;
  }
  return end;
}

std::string script_head(std::string_view id) {
  std::string head = "window.__QUILLMOTH_BODY__ && window.__QUILLMOTH_BODY__('";
  append_escaped(head, id);
  head += "', '";
  return head;
}

// Writes into `s`, whose room is kept from piece to piece.
void write_piece_script(std::string& s, const std::string& head, std::string_view piece, bool last) {
  s.clear();
  s.reserve(head.size() + piece.size() + piece.size() / 16 + 16);
  s += head;
  append_escaped(s, piece);
  s += last ? "', true);" : "', false);";
}

}  // namespace

std::string next_body_id() {
  static std::atomic<std::uint64_t> next{1};
  return std::to_string(next.fetch_add(1));
}

std::vector<std::string> body_hand_over_scripts(std::string_view id, std::string_view body, std::size_t piece_size) {
  if (piece_size == 0) piece_size = kBodyPieceSize;
  const std::string head = script_head(id);
  std::vector<std::string> scripts;
  std::size_t from = 0;
  do {
    const std::size_t end = piece_end(body, from, piece_size);
    write_piece_script(scripts.emplace_back(), head, body.substr(from, end - from), end == body.size());
    from = end;
  } while (from < body.size());
  return scripts;
}

bool hand_body_to_page(WebKitWebView* view, std::string_view id, std::string_view body) {
  if (!g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr)) return false;
  // One piece escaped at a time: the engine takes its own copy of each script at once.
  const std::string head = script_head(id);
  std::string script;
  std::size_t from = 0;
  do {
    const std::size_t end = piece_end(body, from, kBodyPieceSize);
    write_piece_script(script, head, body.substr(from, end - from), end == body.size());
    webkit_web_view_evaluate_javascript(
        view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer) {
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
          if (v) g_object_unref(v);
          if (err) {
            log::warn("shell", "a reply did not reach its page", {{"error", err->message}});
            g_error_free(err);
          }
        },
        nullptr);
    from = end;
  } while (from < body.size());
  return true;
}

}  // namespace quillmoth::platform::gtk
