#include "platform/gtk/page_reply_transport.h"

#include <gio/gunixfdlist.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "base/paths.h"
#include "base/util/log.h"
#include "base/util/utf8.h"
#include "platform/gtk/page_body_buffers.h"
#include "platform/gtk/page_bridge.h"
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

struct PageReplies::State {
  std::uint64_t next_id = 1;
  bool extension = false;  // this shell's web processes load the extension
  BodyHandOverCounts counts;
  bool told_extension = false, told_script = false;
};

namespace {

using State = PageReplies::State;

void count_hand_over(State& state, bool extension) {
  ++(extension ? state.counts.extension : state.counts.script);
  if (std::exchange(extension ? state.told_extension : state.told_script, true)) return;
  log::info("shell", extension ? "large replies reach the pages through the web extension"
                               : "large replies reach the pages as script pieces");
}

bool shows_our_page(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri && is_own_origin(uri);
}

void evaluate(WebKitWebView* view, const std::string& script, GAsyncReadyCallback done, gpointer data) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, done, data);
}

// Fails the page's call for the body `id`, when the view still shows one of our pages.
void fail_on_page(WebKitWebView* view, std::string_view id) {
  log::warn("shell", "a reply did not reach its page", {{"body", std::string(id)}});
  if (!shows_our_page(view)) return;
  std::string script = "window.__QUILLMOTH_BODY_FAILED__ && window.__QUILLMOTH_BODY_FAILED__('";
  append_escaped(script, id);
  script += "', '";
  append_escaped(script, kBodyNotDelivered);
  script += "');";
  evaluate(view, script, nullptr, nullptr);
}

// One body on its way as script pieces: the first piece the page does not take fails it.
struct ScriptBody {
  std::string id;
  bool failed = false;
};

void on_piece_done(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<std::shared_ptr<ScriptBody>> body(static_cast<std::shared_ptr<ScriptBody>*>(data));
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (v) g_object_unref(v);
  if (!err) return;
  log::warn("shell", "a piece of a reply did not reach its page", {{"error", err->message}});
  g_error_free(err);
  if (!std::exchange((*body)->failed, true)) fail_on_page(WEBKIT_WEB_VIEW(source), (*body)->id);
}

void hand_over_as_scripts(State& state, WebKitWebView* view, std::string_view id, std::string_view body) {
  count_hand_over(state, false);
  auto sent = std::make_shared<ScriptBody>(ScriptBody{std::string(id)});
  // One piece escaped at a time: the engine takes its own copy of each script at once.
  const std::string head = script_head(id);
  std::string script;
  std::size_t from = 0;
  do {
    const std::size_t end = piece_end(body, from, kBodyPieceSize);
    write_piece_script(script, head, body.substr(from, end - from), end == body.size());
    evaluate(view, script, on_piece_done, new std::shared_ptr<ScriptBody>(sent));
    from = end;
  } while (from < body.size());
}

// A body on its way through the extension. The app keeps its memfd until the answer, to
// send the body as script pieces when the extension could not hand it over.
struct ExtensionSend {
  std::shared_ptr<State> state;
  WebKitWebView* view;  // a reference
  std::string id;
  UniqueFd body;
  std::size_t size;
};

void send_as_scripts_instead(ExtensionSend& send) {
  if (!shows_our_page(send.view)) return fail_on_page(send.view, send.id);
  auto text = SealedBodyView::map(send.body.get(), send.size);
  if (!text) {
    log::warn("shell", "cannot read back a reply", {{"error", text.error()}});
    return fail_on_page(send.view, send.id);
  }
  hand_over_as_scripts(*send.state, send.view, send.id, text->text());
}

void on_extension_reply(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<ExtensionSend> send(static_cast<ExtensionSend*>(data));
  body_time_mark("app", send->id.c_str(), "replied");
  GError* err = nullptr;
  WebKitUserMessage* reply = webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (reply) {
    GVariant* delivered = webkit_user_message_get_parameters(reply);
    if (delivered && g_variant_is_of_type(delivered, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(delivered)) {
      count_hand_over(*send->state, true);
    } else {
      log::warn("shell", "the web extension could not hand a reply to its page", {{"body", send->id}});
      send_as_scripts_instead(*send);
    }
    g_object_unref(reply);
  } else if (err && err->domain == WEBKIT_USER_MESSAGE_ERROR) {
    // The web process runs without the extension (it failed to load): this body and the
    // later ones take the script way.
    log::warn("shell", "the web extension did not take a reply", {{"error", err->message}});
    send->state->extension = false;
    send_as_scripts_instead(*send);
  } else {
    // The page's web process is gone; its window loads the page again.
    log::warn("shell", "a reply did not reach its page", {{"error", err ? err->message : "no answer"}});
  }
  if (err) g_error_free(err);
  g_object_unref(send->view);
}

}  // namespace

PageReplies::PageReplies() : state_(std::make_shared<State>()) {}

BodyHandOverCounts PageReplies::counts() const { return state_->counts; }

std::optional<std::filesystem::path> find_web_extension_dir() {
  auto program = running_program_path();
  if (!program) return std::nullopt;
  std::filesystem::path dir = program->parent_path().parent_path() / kWebExtensionSubdir;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dir / kWebExtensionFile, ec)) return std::nullopt;
  return dir;
}

void PageReplies::use_web_extension(WebKitWebContext* context, const std::filesystem::path& dir,
                                    std::string_view origin) {
  webkit_web_context_set_web_extensions_directory(context, dir.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new_string(std::string(origin).c_str()));
  state_->extension = true;
}

std::optional<std::string> PageReplies::hand_to_page(WebKitWebView* view, std::string&& body) {
  if (!shows_our_page(view)) return std::nullopt;
  // Our own check strides through ASCII, which replies are written in.
  if (!utf8::is_valid(body)) return std::nullopt;
  std::string id = std::to_string(state_->next_id++);
  if (!state_->extension) {
    hand_over_as_scripts(*state_, view, id, body);
    return id;
  }
  body_time_mark("app", id.c_str(), "hand");
  auto sealed = seal_body(body);
  body_time_mark("app", id.c_str(), "copied");
  if (!sealed) {
    log::warn("shell", "cannot hand a reply to the web extension", {{"error", sealed.error()}});
    hand_over_as_scripts(*state_, view, id, body);
    return id;
  }
  GUnixFDList* fds = g_unix_fd_list_new();
  GError* err = nullptr;
  if (g_unix_fd_list_append(fds, sealed->get(), &err) < 0) {  // a duplicate, closed with the message
    log::warn("shell", "cannot hand a reply to the web extension", {{"error", err->message}});
    g_error_free(err);
    g_object_unref(fds);
    hand_over_as_scripts(*state_, view, id, body);
    return id;
  }
  WebKitUserMessage* message = webkit_user_message_new_with_fd_list(
      kBodyMessageName, g_variant_new(kBodyMessageType, id.c_str(), static_cast<guint64>(body.size())), fds);
  g_object_unref(fds);
  auto* send = new ExtensionSend{state_, WEBKIT_WEB_VIEW(g_object_ref(view)), id, std::move(*sealed), body.size()};
  std::string().swap(body);  // the memfd holds it now
  webkit_web_view_send_message_to_page(view, message, nullptr, on_extension_reply, send);
  body_time_mark("app", id.c_str(), "sent");
  return id;
}

}  // namespace quillmoth::platform::gtk
