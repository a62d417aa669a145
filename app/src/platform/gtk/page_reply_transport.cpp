#include "platform/gtk/page_reply_transport.h"

#include <gio/gunixfdlist.h>
#include <webkit2/webkit2.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/paths.h"
#include "base/util/log.h"
#include "base/util/utf8.h"
#include "platform/gtk/page_body_buffers.h"
#include "platform/gtk/web_extension/body_message.h"
#include "platform/gtk/web_extension/body_times.h"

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

namespace {

// Marks a context whose web processes load the extension.
constexpr char kExtensionMark[] = "quillmoth-web-extension";

std::atomic<std::size_t> g_extension_bodies{0}, g_script_bodies{0};

void count_hand_over(bool extension) {
  (extension ? g_extension_bodies : g_script_bodies).fetch_add(1);
  static std::atomic<bool> told_extension{false}, told_script{false};
  if (extension ? told_extension.exchange(true) : told_script.exchange(true)) return;
  log::info("shell", extension ? "large replies reach the pages through the web extension"
                               : "large replies reach the pages as script pieces");
}

void hand_over_as_scripts(WebKitWebView* view, std::string_view id, std::string_view body) {
  count_hand_over(false);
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
}

// A body on its way through the extension; its buffer serves the script way too when the
// page's web process refuses it.
struct ExtensionSend {
  WebKitWebView* view;  // a reference
  std::string id;
  BodyBuffer buffer;
  std::size_t size;
};

void on_extension_reply(GObject* source, GAsyncResult* res, gpointer data) {
  auto* send = static_cast<ExtensionSend*>(data);
  body_time_mark("app", send->id.c_str(), "replied");
  GError* err = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (reply) {
    GVariant* delivered = webkit_user_message_get_parameters(reply);
    if (!delivered || !g_variant_is_of_type(delivered, G_VARIANT_TYPE_BOOLEAN) || !g_variant_get_boolean(delivered))
      log::warn("shell", "a reply did not reach its page", {{"error", "the page has no receiver"}});
    else
      count_hand_over(true);
    g_object_unref(reply);
  } else if (err && err->domain == WEBKIT_USER_MESSAGE_ERROR) {
    // The web process runs without the extension (it failed to load): this body and the
    // later ones take the script way.
    log::warn("shell", "the web extension did not take a reply", {{"error", err->message}});
    g_object_set_data(G_OBJECT(webkit_web_view_get_context(send->view)), kExtensionMark, nullptr);
    hand_over_as_scripts(send->view, send->id, std::string_view(send->buffer.data, send->size));
  } else {
    log::warn("shell", "a reply did not reach its page", {{"error", err ? err->message : "no answer"}});
  }
  if (err) g_error_free(err);
  // The web process is done with the buffer: it answers once it has made its own string.
  give_back_body_buffer(send->buffer);
  g_object_unref(send->view);
  delete send;
}

}  // namespace

BodyHandOverCounts body_hand_over_counts() { return {g_extension_bodies.load(), g_script_bodies.load()}; }

std::optional<std::filesystem::path> find_web_extension_dir() {
  auto program = running_program_path();
  if (!program) return std::nullopt;
  std::filesystem::path dir = program->parent_path().parent_path() / kWebExtensionSubdir;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / kWebExtensionFile, ec)) return std::nullopt;
  return dir;
}

void use_web_extension(WebKitWebContext* context, const std::filesystem::path& dir, std::string_view origin) {
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_string(std::string(origin).c_str()));
  g_object_set_data(G_OBJECT(context), kExtensionMark, GINT_TO_POINTER(1));
}

bool hand_body_to_page(WebKitWebView* view, std::string_view id, std::string&& body) {
  // Eight bytes at a time through ASCII, which replies are written in: a fifth of the
  // time GLib's check takes on a large reply.
  if (!utf8::is_valid(body)) return false;
  if (!g_object_get_data(G_OBJECT(webkit_web_view_get_context(view)), kExtensionMark)) {
    hand_over_as_scripts(view, id, body);
    return true;
  }
  const std::string mark_id(id);
  body_time_mark("app", mark_id.c_str(), "hand");
  auto buffer = fill_body_buffer(body);
  body_time_mark("app", mark_id.c_str(), "copied");
  if (!buffer) {
    log::warn("shell", "cannot hand a reply to the web extension", {{"error", buffer.error()}});
    hand_over_as_scripts(view, id, body);
    return true;
  }
  GUnixFDList* fds = g_unix_fd_list_new();
  GError* err = nullptr;
  if (g_unix_fd_list_append(fds, buffer->fd, &err) < 0) {  // a duplicate, closed with the message
    log::warn("shell", "cannot hand a reply to the web extension", {{"error", err->message}});
    g_error_free(err);
    g_object_unref(fds);
    give_back_body_buffer(*buffer);
    hand_over_as_scripts(view, id, body);
    return true;
  }
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      kBodyMessageName,
      g_variant_new(kBodyMessageType, std::string(id).c_str(), static_cast<guint64>(body.size())), fds);
  g_object_unref(fds);
  auto* send = new ExtensionSend{WEBKIT_WEB_VIEW(g_object_ref(view)), std::string(id), *buffer, body.size()};
  std::string().swap(body);  // the buffer holds it now
  webkit_web_view_send_message_to_page(view, message, nullptr, on_extension_reply, send);
  body_time_mark("app", mark_id.c_str(), "sent");
  return true;
}

}  // namespace quillmoth::platform::gtk
