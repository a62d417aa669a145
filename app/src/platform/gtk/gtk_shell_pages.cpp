// The GTK shell's side of our pages: the custom scheme that serves their assets and takes
// their calls, the replies and events sent back to them, and the rule of which address a
// view may show.
#include <fmt/format.h>
#include <libsoup/soup.h>

#include <utility>

#include "base/util/error_json.h"
#include "base/util/json_types.h"
#include "base/util/json_writer.h"
#include "base/util/log.h"
#include "platform/gtk/gtk_shell_impl.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/gtk/page_reply_transport.h"
#include "platform/gtk/page_bridge.h"
#include "platform/gtk/web_extension/body_times.h"

namespace quillmoth::platform::gtk {
namespace {

constexpr gsize kMaxCallArgumentsSize = 16u << 20;

// Our pages get a strict policy: only our own scripts, styles, images and fonts, calls
// only to our own origin, no frames, no plugins.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'self' blob:; object-src 'none'; frame-src 'none'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// The address without its fragment: moving to an anchor stays in the same document.
std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// One unanswered page call. Finishes its scheme request exactly once, on the main thread.
struct PendingCall {
  WebKitURISchemeRequest* request;
  PageReplies replies;
  bool finished = false;
  PendingCall(WebKitURISchemeRequest* r, PageReplies p)
      : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), replies(std::move(p)) {}
  ~PendingCall() {
    if (!finished) finish_on_main(request, 500, error_json(Error("command ended without a reply")).dump());
  }
  void answer(Result<OrderedJson> r) {
    if (finished) return;
    finished = true;
    int status = r ? 200 : 400;
    body_time_mark("app", "-", "answer");
    // An error text may carry bytes that are not UTF-8 (a file name): written with
    // replacements, where a strict write would throw out of the engine's callback.
    std::string body = r ? take_reply_text(std::move(*r)) : reply_text(error_json(r.error()));
    body_time_mark("app", "-", "written");
    finish_on_main(std::exchange(request, nullptr), status, std::move(body));
  }
  // Takes over the request reference.
  void finish_on_main(WebKitURISchemeRequest* req, int status, std::string body);
};

void finish_now(WebKitURISchemeRequest* req, int status, const std::string& body, const char* mime,
                bool page = false, const std::string& handed_body_id = {}) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(resp, mime);
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The header list replaces the response's own, so it must carry the type too: with
  // "nosniff", a script or style sheet without its type is refused.
  soup_message_headers_append(h, "Content-Type", mime);
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  if (page) soup_message_headers_append(h, "Content-Security-Policy", kPagePolicy);
  if (!handed_body_id.empty())
    soup_message_headers_append(h, std::string(kBodyHeader).c_str(), handed_body_id.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A large body goes to the calling page apart from the (empty) response, when the view
// still shows one of our pages; anything else travels in the response itself.
void finish_reply(PageReplies& replies, WebKitURISchemeRequest* req, int status, std::string&& body) {
  if (body.size() >= kHandOverBodySize) {
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req))
      if (auto id = replies.hand_to_page(view, std::move(body)))
        return finish_now(req, status, std::string(), "application/json", false, *id);
  }
  finish_now(req, status, body, "application/json");
}

void PendingCall::finish_on_main(WebKitURISchemeRequest* req, int status, std::string body) {
  struct Job {
    PageReplies replies;
    WebKitURISchemeRequest* req;
    int status;
    std::string body;
  };
  auto* job = new Job{replies, req, status, std::move(body)};
  auto run = [](gpointer p) -> gboolean {
    auto* j = static_cast<Job*>(p);
    finish_reply(j->replies, j->req, j->status, std::move(j->body));
    g_object_unref(j->req);
    delete j;
    return G_SOURCE_REMOVE;
  };
  // At the default priority, as events to the pages go: an idle one waits behind every
  // redraw and every message of the engine, which a busy window has a long queue of.
  if (g_main_context_is_owner(g_main_context_default())) run(job);
  else g_idle_add_full(G_PRIORITY_DEFAULT, run, job, nullptr);
}

Result<std::string> read_body(WebKitURISchemeRequest* req) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
  if (!in) return std::string();
  std::string out;
  char buf[16384];
  while (true) {
    GError* err = nullptr;
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, &err);
    if (n < 0) {
      std::string why = err ? err->message : "read failed";
      if (err) g_error_free(err);
      g_object_unref(in);
      return fail(fmt::format("cannot read the call: {}", why));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxCallArgumentsSize) {
      g_object_unref(in);
      return fail("the call's arguments are too large");
    }
  }
  g_object_unref(in);
  return out;
}

}  // namespace

void GtkShellImpl::set_app_command_handler(AppCommandHandler h) { core_.set_app_command_handler(std::move(h)); }

void GtkShellImpl::set_page_event_handler(PageEventHandler h) { core_.set_page_event_handler(std::move(h)); }

void GtkShellImpl::emit(std::string_view event, const OrderedJson& payload) { emit_to({}, event, payload); }

void GtkShellImpl::emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) {
  std::weak_ptr<bool> alive = alive_;
  // The payload's text is written here, on the emitting thread (a collector, the pool):
  // a task list is the longest thing the main loop would otherwise write between turns.
  std::string payload_json = payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  run_on_main([this, alive, w = std::string(window), e = std::string(event), p = std::move(payload_json)] {
    if (auto a = alive.lock(); a && *a) deliver(w, e, p);
  });
}

void GtkShellImpl::deliver(const std::string& window, const std::string& event, const std::string& payload_json) {
  std::map<std::string, OrderedJson> ids;  // webview -> handler ids
  for (const Listener& l : core_.listeners_of(event, window)) {
    auto& list = ids[l.webview];
    if (list.is_null()) list = OrderedJson::array();
    list.push_back(l.handler);
  }
  const std::string event_json = OrderedJson(event).dump();
  for (const auto& [webview, handlers] : ids) {
    WindowEntry* e = find(webview);
    if (!e) continue;
    const char* uri = webkit_web_view_get_uri(e->view);
    // A view that left our pages gets nothing, whatever it registered before.
    if (!uri || !is_own_origin(uri)) continue;
    std::string script = event_dispatch_script(event_json, payload_json, handlers.dump());
    webkit_web_view_evaluate_javascript(e->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
}

void GtkShellImpl::on_scheme(WebKitURISchemeRequest* req, gpointer self) {
  static_cast<GtkShellImpl*>(self)->serve(req);
}

void GtkShellImpl::serve(WebKitURISchemeRequest* req) {
  const char* path_c = webkit_uri_scheme_request_get_path(req);
  std::string path = path_c ? path_c : "/";
  if (path.starts_with(kIpcPath)) return handle_ipc(req, path);
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  if (method && std::string_view(method) != "GET" && std::string_view(method) != "HEAD")
    return finish_now(req, 405, "method not allowed", "text/plain");
  auto asset = description_.assets ? description_.assets->get(path) : std::nullopt;
  if (!asset) return finish_now(req, 404, "not found", "text/plain");
  std::string mime = asset->mime.substr(0, asset->mime.find(';'));
  finish_now(req, 200, asset->bytes, mime.c_str(), mime == "text/html");
}

BodyHandOverCounts GtkShellImpl::body_hand_over_counts() const { return page_replies_->counts(); }

void GtkShellImpl::handle_ipc(WebKitURISchemeRequest* req, const std::string& path) {
  auto pending = std::make_shared<PendingCall>(req, *page_replies_);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
  auto it = view ? by_view_.find(view) : by_view_.end();
  CallSource source;
  if (it != by_view_.end()) source.caller = Caller{it->second->label, it->second->label};
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  source.page_url = page ? page : "";
  source.local = it != by_view_.end() && without_fragment(source.page_url) == it->second->page &&
                 is_local_call(req, source.page_url);

  gchar* name_c = g_uri_unescape_string(path.c_str() + kIpcPath.size(), nullptr);
  std::string command = name_c ? name_c : "";
  g_free(name_c);

  OrderedJson args = OrderedJson::object();
  if (source.local) {
    auto body = read_body(req);
    if (!body) return pending->answer(fail(body.error()));
    if (!body->empty()) {
      args = OrderedJson::parse(*body, nullptr, false);
      if (args.is_discarded() || !args.is_object()) return pending->answer(fail("the arguments must be a JSON object"));
    }
  }
  core_.handle_call(source, command, std::move(args), [pending](Result<OrderedJson> r) { pending->answer(std::move(r)); });
}

// Local means: a POST from no foreign origin, carrying this run's token, from a view whose
// current page is ours. Everything else is treated as a remote page.
bool GtkShellImpl::is_local_call(WebKitURISchemeRequest* req, const std::string& page) const {
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  if (!method || std::string_view(method) != "POST") return false;
  if (!is_own_origin(page)) return false;
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  if (!h) return false;
  const char* origin = soup_message_headers_get_one(h, "Origin");
  if (origin && std::string_view(origin) != kOrigin) return false;
  const char* token = soup_message_headers_get_one(h, std::string(kTokenHeader).c_str());
  if (!token) return false;
  std::string_view t(token);
  if (t.size() != token_.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < t.size(); ++i) diff |= static_cast<unsigned char>(t[i] ^ token_[i]);
  return diff == 0;
}

// A view shows its own page and nothing else: no other document of our scheme (a dropped
// image, the call endpoint), no foreign page. A link the user clicks to the outside opens
// in the user's browser instead, within the opener's URL scope; a drop opens nothing.
gboolean GtkShellImpl::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self_p) {
  auto* self = static_cast<GtkShellImpl*>(self_p);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri_c = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = uri_c ? uri_c : "";
  auto it = self->by_view_.find(view);
  const WindowEntry* entry = it != self->by_view_.end() ? it->second : nullptr;
  bool own_page = entry && without_fragment(uri) == entry->page;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_page) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  const auto& scopes = self->description_.access.facility_scopes;
  auto scope = scopes.find("opener");
  bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                 webkit_navigation_action_is_user_gesture(action);
  if (clicked && !is_own_origin(uri) && scope != scopes.end() && app_config::url_in_scope(scope->second, uri, false)) {
    if (auto st = self->launch(uri); !st) log::warn(kShellLog, "cannot open link", {{"error", st.error()}});
  } else {
    // Without its query: a refused address may carry what is not ours to log.
    log::info(kShellLog, "navigation refused",
              {{"window", entry ? entry->label : std::string()}, {"url", uri.substr(0, uri.find_first_of("?#"))}});
  }
  return TRUE;
}

void GtkShellImpl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_p) {
  auto* self = static_cast<GtkShellImpl*>(self_p);
  if (event == WEBKIT_LOAD_FINISHED) self->release_memory_soon();
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new page starts with no listeners; forget the old page's registrations.
  if (auto it = self->by_view_.find(view); it != self->by_view_.end()) self->core_.drop_listeners(it->second->label);
}

}  // namespace quillmoth::platform::gtk
