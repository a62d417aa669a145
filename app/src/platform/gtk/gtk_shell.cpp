#include "platform/gtk/gtk_shell.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <utility>

#include "base/util/json_types.h"
#include "base/util/json_writer.h"
#include "platform/gtk/gdk_monitors.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/gtk/gtk_save_dialog.h"
#include "platform/gtk/gtk_window_shape.h"
#include "platform/gtk/page_bridge.h"
#include "platform/gtk/page_reply_transport.h"
#include "platform/gtk/web_memory.h"
#include "platform/gtk/web_extension/body_times.h"
#include "platform/gtk/x11_window_details.h"
#include "platform/gtk/xdg_entries.h"
#include "platform/shell_core.h"
#include "base/util/log.h"

namespace quillmoth::platform::gtk {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "shell";
constexpr gsize kMaxBody = 16u << 20;
constexpr int kMaxCrashReloads = 5;
// How long after a page loaded or a window closed the heap's free pages go back (see
// release_memory_soon).
constexpr guint kReleaseDelaySeconds = 3;

// Our pages get a strict policy: only our own scripts, styles, images and fonts, calls
// only to our own origin, no frames, no plugins.
constexpr const char* kPagePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'self' blob:; object-src 'none'; frame-src 'none'; "
    "frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  bool resizable = true;
  bool always_on_top = false;
  bool transparent = false;
  std::string theme;             // the title bar's; empty: the system's
  double min_width = 0, min_height = 0;
  GtkCssProvider* background = nullptr;  // the window's own colour, when it has one
  std::string page;              // the one document this view shows, for its whole life
  std::string foreign_allowed;   // tests only: one foreign address this view may show
  GdkEvent* last_press = nullptr;  // for start_dragging
  bool hidden_by_us = false;      // shown once, then hidden: it keeps its place
  bool own_process = false;       // its page's web process is its own (never shared)
  // Reloads after the web process ended, counted per minute.
  int crash_reloads = 0;
  std::chrono::steady_clock::time_point crash_window_start{};
};

void pin_size(GtkWindow* w, double width, double height) {
  GdkGeometry g{};
  g.min_width = g.max_width = static_cast<int>(width);
  g.min_height = g.max_height = static_cast<int>(height);
  gtk_window_set_geometry_hints(w, nullptr, &g, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

// The address without its fragment: moving to an anchor stays in the same document.
std::string_view without_fragment(std::string_view uri) { return uri.substr(0, uri.find('#')); }

// The window's colour behind the page, through a style provider of its own.
void paint_window_background(WindowEntry& e, app_config::Rgba c) {
  if (!e.background) {
    e.background = gtk_css_provider_new();
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(e.window)),
                                   GTK_STYLE_PROVIDER(e.background), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
  std::string css = fmt::format("window {{ background-color: rgba({},{},{},{:.3f}); }}", c.r, c.g, c.b, c.a / 255.0);
  gtk_css_provider_load_from_data(e.background, css.c_str(), -1, nullptr);
}

void apply_title_bar_theme(WindowEntry& e) {
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(e.window))) set_title_bar_theme(gw, e.theme);
}

GdkWindowTypeHint type_hint(app_config::WindowKind kind) {
  switch (kind) {
    case app_config::WindowKind::utility: return GDK_WINDOW_TYPE_HINT_UTILITY;
    case app_config::WindowKind::popup_menu: return GDK_WINDOW_TYPE_HINT_POPUP_MENU;
    case app_config::WindowKind::notification: return GDK_WINDOW_TYPE_HINT_NOTIFICATION;
    case app_config::WindowKind::normal: break;
  }
  return GDK_WINDOW_TYPE_HINT_NORMAL;
}

// The top-level window of a new entry with the settings' size, place, stacking and
// taskbar hints; no view yet.
std::unique_ptr<WindowEntry> new_window_entry(const app_config::WindowSettings& s) {
  auto entry = std::make_unique<WindowEntry>();
  entry->label = s.label;
  entry->resizable = s.resizable;
  entry->always_on_top = s.always_on_top;
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  entry->window = GTK_WINDOW(win);
  gtk_window_set_title(entry->window, s.title.c_str());
  gtk_window_set_decorated(entry->window, s.decorations);
  // Window managers read the kind when the window is first shown: it goes on before that.
  gtk_window_set_type_hint(entry->window, type_hint(s.kind));
  // A window the user may not resize is pinned by min = max size hints, so the
  // application can still resize it (GTK's own non-resizable mode would fight that).
  if (!s.resizable) {
    pin_size(entry->window, s.width, s.height);
  } else if (s.min_width || s.min_height) {
    // The window manager keeps the user from shrinking it below this; so does GTK.
    GdkGeometry g{};
    g.min_width = static_cast<int>(s.min_width.value_or(1));
    g.min_height = static_cast<int>(s.min_height.value_or(1));
    gtk_window_set_geometry_hints(entry->window, nullptr, &g, GDK_HINT_MIN_SIZE);
    entry->min_width = g.min_width;
    entry->min_height = g.min_height;
  }
  entry->theme = s.theme.value_or("");
  gtk_window_set_keep_above(entry->window, s.always_on_top);
  gtk_window_set_keep_below(entry->window, s.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(entry->window, s.skip_taskbar);
  gtk_window_set_skip_pager_hint(entry->window, s.skip_taskbar);
  gtk_window_set_accept_focus(entry->window, s.focusable);
  gtk_window_set_focus_on_map(entry->window, s.focus);
  gtk_window_set_deletable(entry->window, s.closable);
  if (s.center) gtk_window_set_position(entry->window, GTK_WIN_POS_CENTER);
  if (s.x && s.y) gtk_window_move(entry->window, static_cast<int>(*s.x), static_cast<int>(*s.y));
  gtk_window_set_default_size(entry->window, static_cast<int>(s.width), static_cast<int>(s.height));
  if (s.transparent) {
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(win))) {
      gtk_widget_set_visual(win, rgba);
      entry->transparent = true;
    }
    gtk_widget_set_app_paintable(win, TRUE);
  }
  return entry;
}

// The scripts a window's page starts with: the bridge with its token, then the window's
// own start script (which view, which theme), ahead of the page's own scripts.
WebKitUserContentManager* page_scripts(const app_config::WindowSettings& s, const std::string& token) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The bridge and its token go into this window's own page only: not into the call
  // endpoint's answers or any other document of our scheme. (The engine matches these
  // patterns against the path; the second covers engines that include the query.)
  std::string page_path = fmt::format("{}/{}", kOrigin, s.url.substr(0, s.url.find_first_of("?#")));
  std::string page_query = page_path + "?*";
  const char* allow_list[] = {page_path.c_str(), page_query.c_str(), nullptr};
  auto add = [&](const std::string& text) {
    WebKitUserScript* script = webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add(page_bridge_script(token));
  if (s.initialization_script) add(*s.initialization_script);
  return content;
}

// The view's engine settings and the colour behind its page.
void configure_view(WindowEntry& e, const app_config::WindowSettings& s) {
  WebKitSettings* settings = webkit_web_view_get_settings(e.view);
  apply_lean_view_settings(settings);
#ifdef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // Page console lines on standard output, for diagnosing a page that does not run.
  if (const char* c = std::getenv("QUILLMOTH_WEB_CONSOLE"); c && std::string_view(c) == "1") {
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_javascript(settings, !s.javascript_disabled);
  if (s.user_agent) webkit_settings_set_user_agent(settings, s.user_agent->c_str());
  app_config::Rgba bg = s.background.value_or(app_config::Rgba{255, 255, 255, 255});
  if (s.transparent) bg.a = 0;
  GdkRGBA color{bg.r / 255.0, bg.g / 255.0, bg.b / 255.0, bg.a / 255.0};
  webkit_web_view_set_background_color(e.view, &color);
  if (s.background && !s.transparent) paint_window_background(e, bg);
}

fs::path data_home_dir(const char* var, const char* under_home) {
  if (const char* v = std::getenv(var); v && *v == '/') return v;
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : g_get_home_dir()) / under_home;
}

class GtkShellImpl;

// One unanswered page call. Finishes its scheme request exactly once, on the main thread.
struct PendingCall {
  WebKitURISchemeRequest* request;
  bool finished = false;
  explicit PendingCall(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~PendingCall() {
    if (!finished) finish_on_main(request, 500, OrderedJson("command ended without a reply").dump());
  }
  void answer(Result<OrderedJson> r) {
    if (finished) return;
    finished = true;
    int status = r ? 200 : 400;
    body_time_mark("app", "-", "answer");
    // An error text may carry bytes that are not UTF-8 (a file name): written with
    // replacements, where a strict write would throw out of the engine's callback.
    std::string body = r ? take_reply_text(std::move(*r)) : reply_text(OrderedJson(r.error()));
    body_time_mark("app", "-", "written");
    finish_on_main(std::exchange(request, nullptr), status, std::move(body));
  }
  // Takes over the request reference.
  static void finish_on_main(WebKitURISchemeRequest* req, int status, std::string body);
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

// A large body goes to the calling page in one piece ahead of the (empty) response, when
// the view still shows one of our pages; anything else travels in the response itself.
void finish_reply(WebKitURISchemeRequest* req, int status, std::string&& body) {
  if (body.size() >= kHandOverBodySize) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    if (uri && is_own_origin(uri)) {
      std::string id = next_body_id();
      if (hand_body_to_page(view, id, std::move(body))) return finish_now(req, status, std::string(), "application/json", false, id);
    }
  }
  finish_now(req, status, body, "application/json");
}

void PendingCall::finish_on_main(WebKitURISchemeRequest* req, int status, std::string body) {
  struct Job {
    WebKitURISchemeRequest* req;
    int status;
    std::string body;
  };
  auto* job = new Job{req, status, std::move(body)};
  auto run = [](gpointer p) -> gboolean {
    auto* j = static_cast<Job*>(p);
    finish_reply(j->req, j->status, std::move(j->body));
    g_object_unref(j->req);
    delete j;
    return G_SOURCE_REMOVE;
  };
  if (g_main_context_is_owner(g_main_context_default())) run(job);
  else g_idle_add(run, job);
}

class GtkShellImpl final : public GtkShell {
 public:
  GtkShellImpl(const app_config::ApplicationDescription& d, GtkShellOptions o)
      : description_(d), options_(std::move(o)), core_(d, *this) {}

  Status init() {
    token_ = new_call_token();
    if (token_.size() != 64) return fail("cannot make a call token for the pages");
    fs::path data = options_.data_dir.value_or(data_home_dir("XDG_DATA_HOME", ".local/share") / "quillmoth-ai" / "webview");
    fs::path cache = data_home_dir("XDG_CACHE_HOME", ".cache") / "quillmoth-ai" / "webview";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context_ = lean_web_context(manager);
    g_object_unref(manager);
    if (auto dir = options_.web_extension_dir ? options_.web_extension_dir : find_web_extension_dir(); dir && !dir->empty())
      use_web_extension(context_, *dir, kOrigin);
    webkit_web_context_register_uri_scheme(context_, std::string(kScheme).c_str(), &GtkShellImpl::on_scheme, this,
                                           nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(context_);
    webkit_security_manager_register_uri_scheme_as_secure(sec, std::string(kScheme).c_str());
    // The default icon serves every window that has none of its own.
    GdkPixbuf* icon = icon_pixbuf(description_.default_window_icon.data(), app_config::kDefaultIconSide);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
    return {};
  }

  ~GtkShellImpl() override {
    *alive_ = false;
    desktop_.reset();
    while (!windows_.empty()) destroy_entry(windows_.begin()->first);
    if (release_source_) g_source_remove(release_source_);
    if (context_) g_object_unref(context_);
  }

  // ---- windows ----
  Status create_configured_windows() override {
    for (const auto& w : description_.windows)
      if (w.create)
        if (auto st = create_window(w); !st) return st;
    return {};
  }

  Status create_window(const app_config::WindowSettings& s) override {
    if (s.label.empty()) return fail("a window needs a label");
    if (windows_.contains(s.label)) return fail(fmt::format("a window labelled \"{}\" already exists", s.label));
    if (!is_own_page_path(s.url)) return fail("a window may only show the application's own pages");

    auto entry = new_window_entry(s);
    entry->page = fmt::format("{}/{}", kOrigin, s.url);
    WebKitUserContentManager* content = page_scripts(s, token_);
    // Our windows share one web page process: each view is related to one already open in
    // it (which also gives it our context). Calls are still told apart by view. A window
    // asked to have a process of its own gets a new one from our context, which WebKit
    // ends once the window's view is gone.
    WebKitWebView* related = s.own_page_process ? nullptr : any_shared_view();
    GtkWidget* view_widget =
        related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                          content, nullptr))
                : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                          content, nullptr));
    g_object_unref(content);
    entry->view = WEBKIT_WEB_VIEW(view_widget);
    entry->own_process = s.own_page_process;
    configure_view(*entry, s);
    gtk_container_add(GTK_CONTAINER(entry->window), view_widget);
    // Without a compositing manager transparency shows black: such a window is cut to
    // what its page draws.
    if (s.transparent) shape_window_to_page(entry->window, entry->view);
    connect_window_signals(*entry);

    WindowEntry* raw = entry.get();
    by_view_[raw->view] = raw;
    windows_.emplace(s.label, std::move(entry));
    webkit_web_view_load_uri(raw->view, raw->page.c_str());
    if (s.visible) {
      gtk_widget_show_all(GTK_WIDGET(raw->window));
      if (s.focus) gtk_window_present(raw->window);
    } else {
      gtk_widget_show(view_widget);
      // Realized now, a transparent window's page is read while it is hidden: its first
      // showing maps it already cut to what the page draws, not as a black rectangle.
      if (s.transparent) gtk_widget_realize(GTK_WIDGET(raw->window));
    }
    return {};
  }

  Status close_window(std::string_view label) override {
    if (!find(label)) return no_window(label);
    destroy_entry(std::string(label));
    return {};
  }

  std::vector<std::string> window_labels() const override {
    std::vector<std::string> out;
    for (const auto& [l, e] : windows_) out.push_back(l);
    return out;
  }

  Result<WindowState> window_state(std::string_view label) const override {
    const WindowEntry* e = find(label);
    if (!e) return no_window(label);
    WindowState s;
    s.label = e->label;
    s.title = gtk_window_get_title(e->window) ? gtk_window_get_title(e->window) : "";
    const char* uri = webkit_web_view_get_uri(e->view);
    s.url = uri ? uri : "";
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(e->window, &x, &y);
    gtk_window_get_size(e->window, &w, &h);
    s.x = x, s.y = y, s.width = w, s.height = h;
    s.scale_factor = gtk_widget_get_scale_factor(GTK_WIDGET(e->window));
    s.visible = gtk_widget_get_visible(GTK_WIDGET(e->window));
    s.focused = gtk_window_is_active(e->window);
    s.decorated = gtk_window_get_decorated(e->window);
    s.resizable = e->resizable;
    s.always_on_top = e->always_on_top;
    s.skip_taskbar = gtk_window_get_skip_taskbar_hint(e->window);
    s.transparent = e->transparent;
    s.drawn = !e->transparent || window_shaped(e->window);
    s.theme = e->theme;
    s.min_width = e->min_width;
    s.min_height = e->min_height;
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(e->window))) {
      GdkWindowState st = gdk_window_get_state(gw);
      s.minimized = st & GDK_WINDOW_STATE_ICONIFIED;
      s.maximized = st & GDK_WINDOW_STATE_MAXIMIZED;
    }
    return s;
  }

  Status set_window_size(std::string_view label, double width, double height) override {
    WindowEntry* e = find(label);
    if (!e) return no_window(label);
    if (width < 1 || height < 1 || width > 100000 || height > 100000) return fail("invalid window size");
    if (!e->resizable) pin_size(e->window, width, height);
    gtk_window_resize(e->window, static_cast<int>(width), static_cast<int>(height));
    return {};
  }

  Status set_window_position(std::string_view label, double x, double y) override {
    WindowEntry* e = find(label);
    if (!e) return no_window(label);
    gtk_window_move(e->window, static_cast<int>(x), static_cast<int>(y));
    return {};
  }

  Status show_window(std::string_view label) override {
    WindowEntry* e = find(label);
    if (!e) return no_window(label);
    // A window we hid comes back where it was (or where it was moved meanwhile): asked for
    // before it is mapped, the place is the program's own and the window manager does not
    // place the window anew.
    if (e->hidden_by_us && !gtk_widget_get_visible(GTK_WIDGET(e->window))) {
      int x = 0, y = 0;
      gtk_window_get_position(e->window, &x, &y);
      gtk_window_move(e->window, x, y);
    }
    e->hidden_by_us = false;
    gtk_widget_show_all(GTK_WIDGET(e->window));
    gtk_window_deiconify(e->window);
    return {};
  }
  Status hide_window(std::string_view label) override {
    WindowEntry* e = find(label);
    if (!e) return no_window(label);
    if (gtk_widget_get_visible(GTK_WIDGET(e->window))) e->hidden_by_us = true;
    gtk_widget_hide(GTK_WIDGET(e->window));
    return {};
  }
  Status focus_window(std::string_view label) override {
    WindowEntry* e = find(label);
    if (!e) return no_window(label);
    gtk_window_present(e->window);
    return {};
  }
  Status minimize_window(std::string_view label) override {
    WindowEntry* e = find(label);
    if (!e) return no_window(label);
    gtk_window_iconify(e->window);
    return {};
  }
  Status set_always_on_top(std::string_view label, bool on) override {
    WindowEntry* e = find(label);
    if (!e) return no_window(label);
    gtk_window_set_keep_above(e->window, on);
    e->always_on_top = on;
    return {};
  }
  Status set_skip_taskbar(std::string_view label, bool on) override {
    WindowEntry* e = find(label);
    if (!e) return no_window(label);
    gtk_window_set_skip_taskbar_hint(e->window, on);
    gtk_window_set_skip_pager_hint(e->window, on);
    return {};
  }
  Status set_window_theme(std::string_view label, std::string_view theme) override {
    WindowEntry* e = find(label);
    if (!e) return no_window(label);
    if (!theme.empty() && theme != "light" && theme != "dark") return fail(fmt::format("unknown theme \"{}\"", theme));
    e->theme = std::string(theme);
    apply_title_bar_theme(*e);  // or when the window is realized
    return {};
  }
  Status set_window_background(std::string_view label, app_config::Rgba c) override {
    WindowEntry* e = find(label);
    if (!e) return no_window(label);
    GdkRGBA color{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
    webkit_web_view_set_background_color(e->view, &color);
    paint_window_background(*e, c);
    return {};
  }
  Status toggle_maximize(std::string_view label) override {
    WindowEntry* e = find(label);
    if (!e) return no_window(label);
    if (!e->resizable) return {};
    if (gtk_window_is_maximized(e->window)) gtk_window_unmaximize(e->window);
    else gtk_window_maximize(e->window);
    return {};
  }
  Result<std::string> window_theme(std::string_view label) const override {
    const WindowEntry* e = find(label);
    if (!e) return no_window(label);
    if (!e->theme.empty()) return e->theme;
    // The desktop's: a dark preference, or a theme named as a dark variant.
    GtkSettings* settings = gtk_settings_get_default();
    gboolean prefer_dark = FALSE;
    gchar* name = nullptr;
    if (settings)
      g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &name, nullptr);
    std::string theme_name = name ? name : "";
    g_free(name);
    bool dark = prefer_dark || theme_name.ends_with("-dark") || theme_name.ends_with("-Dark") ||
                theme_name.ends_with(":dark");
    return std::string(dark ? "dark" : "light");
  }

  // ---- screen ----
  std::vector<MonitorInfo> monitors() const override { return display_monitors(gdk_display_get_default()); }
  std::optional<MonitorInfo> primary_monitor() const override {
    return primary_monitor_info(gdk_display_get_default());
  }
  Result<std::optional<MonitorInfo>> window_monitor(std::string_view label) const override {
    const WindowEntry* e = find(label);
    if (!e) return no_window(label);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(e->window));
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(e->window))) {
      monitor = gdk_display_get_monitor_at_window(display, gw);
    } else {
      int x = 0, y = 0, w = 0, h = 0;
      gtk_window_get_position(e->window, &x, &y);
      gtk_window_get_size(e->window, &w, &h);
      monitor = gdk_display_get_monitor_at_point(display, x + w / 2, y + h / 2);
    }
    if (!monitor) return std::optional<MonitorInfo>();
    return std::optional<MonitorInfo>(monitor_info(monitor));
  }
  Result<PhysicalPoint> cursor_position() const override {
    GdkDisplay* display = gdk_display_get_default();
    GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return fail("no pointer on this display");
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
    int s = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
    return PhysicalPoint{x * s, y * s};
  }

  Status start_dragging(std::string_view label) override {
    WindowEntry* e = find(label);
    if (!e) return no_window(label);
    if (!e->last_press) return fail("no mouse button is pressed in the window");
    const GdkEventButton& b = e->last_press->button;
    // The page asks after the pointer moved; the button may be up by then. A move begun
    // without it would make the window follow the pointer until the next click.
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(e->window));
    GdkSeat* seat = gw ? gdk_display_get_default_seat(gdk_window_get_display(gw)) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer && b.button >= 1 && b.button <= 5) {
      GdkModifierType mask{};
      gdk_window_get_device_position(gw, pointer, nullptr, nullptr, &mask);
      if (!(mask & (GDK_BUTTON1_MASK << (b.button - 1)))) return fail("the mouse button was already released");
    }
    gtk_window_begin_move_drag(e->window, static_cast<gint>(b.button), static_cast<gint>(b.x_root),
                               static_cast<gint>(b.y_root), b.time);
    return {};
  }
  Status set_devtools_open(std::string_view label, bool open) override {
#ifdef NDEBUG
    (void)label, (void)open;
    return fail("developer tools are available in debug builds only");
#else
    WindowEntry* e = find(label);
    if (!e) return no_window(label);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(e->view);
    if (open) webkit_web_inspector_show(inspector);
    else webkit_web_inspector_close(inspector);
    return {};
#endif
  }

  Status load_foreign_page_for_testing(std::string_view label, std::string_view url) override {
    WindowEntry* e = find(label);
    if (!e) return no_window(label);
    e->foreign_allowed = std::string(url);
    webkit_web_view_load_uri(e->view, e->foreign_allowed.c_str());
    return {};
  }

  GtkWindow* native_window(std::string_view label) const override {
    const WindowEntry* e = find(label);
    return e ? e->window : nullptr;
  }
  WebKitWebView* native_webview(std::string_view label) const override {
    const WindowEntry* e = find(label);
    return e ? e->view : nullptr;
  }

  // ---- loop ----
  int run() override {
    gtk_main();
    return exit_code_;
  }
  void quit(int code) override {
    exit_code_ = code;
    run_on_main([] { gtk_main_quit(); });
  }
  void run_on_main(std::function<void()> task) override {
    auto* heap = new std::function<void()>(std::move(task));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  }

  // ---- bridge ----
  void set_app_command_handler(AppCommandHandler h) override { core_.set_app_command_handler(std::move(h)); }
  void set_page_event_handler(PageEventHandler h) override { core_.set_page_event_handler(std::move(h)); }

  void emit(std::string_view event, const OrderedJson& payload) override { emit_to({}, event, payload); }
  void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) override {
    std::weak_ptr<bool> alive = alive_;
    run_on_main([this, alive, w = std::string(window), e = std::string(event), p = payload] {
      if (auto a = alive.lock(); a && *a) deliver(w, e, p);
    });
  }

  // ---- desktop ----
  Status set_tray(const TrayOptions& o, MenuHandler h) override { return desktop().set_tray(o, std::move(h)); }
  Status set_tray_tooltip(std::string_view t) override { return desktop().set_tray_tooltip(t); }
  Status remove_tray() override { return desktop().remove_tray(); }
  Status popup_menu(std::string_view window, const std::vector<MenuItem>& items, MenuHandler h) override {
    if (!find(window)) return no_window(window);
    return desktop().popup_menu(items, std::move(h));
  }
  void open_file_dialog(const OpenDialogOptions& o, DialogResult done) override {
    GtkWindow* parent = o.parent_window ? native_window(*o.parent_window) : nullptr;
    desktop().open_file_dialog(o, parent, std::move(done));
  }
  void save_file_dialog(const SaveDialogOptions& o, DialogResult done) override {
    show_save_dialog(o, o.parent_window ? native_window(*o.parent_window) : nullptr, std::move(done));
  }
  Status open_url(std::string_view url) override { return launch(url); }
  Status launch(std::string_view url) const {
    return options_.url_launcher ? options_.url_launcher(url) : launch_default_for_uri(url);
  }
  Status open_path(std::string_view path) override { return open_local_path(path); }
  Status reveal_items(const std::vector<std::string>& paths) override { return reveal_in_file_manager(paths); }
  Status set_autostart(bool enabled) override {
    if (!enabled) return remove_autostart_entry(description_.identifier);
    auto program = options_.program ? Result<fs::path>(*options_.program) : own_program_path();
    if (!program) return fail(program.error());
    return write_autostart_entry(description_.identifier, description_.product_name, *program, {});
  }
  Result<bool> autostart_enabled() const override { return autostart_entry_enabled(description_.identifier); }
  void set_close_requested_handler(std::function<bool(const std::string&)> handler) override {
    close_handler_ = std::move(handler);
  }
  Status register_deep_link_schemes(const std::vector<std::string>& schemes) override {
    auto program = options_.program ? Result<fs::path>(*options_.program) : own_program_path();
    if (!program) return fail(program.error());
    return register_scheme_handler(description_.package.package_name, description_.product_name, *program, schemes);
  }

 private:
  WindowEntry* find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  static std::unexpected<Error> no_window(std::string_view label) {
    return fail(fmt::format("no window labelled \"{}\"", label));
  }
  // A view in the shared web page process, if any window has one.
  WebKitWebView* any_shared_view() const {
    for (const auto& [label, e] : windows_)
      if (e->view && !e->own_process) return e->view;
    return nullptr;
  }
  Desktop& desktop() {
    if (!desktop_) desktop_ = std::make_unique<Desktop>(description_);
    return *desktop_;
  }

  void connect_window_signals(WindowEntry& e) {
    g_signal_connect(e.view, "decide-policy", G_CALLBACK(&GtkShellImpl::on_decide_policy), this);
    g_signal_connect(e.view, "load-changed", G_CALLBACK(&GtkShellImpl::on_load_changed), this);
    g_signal_connect(e.view, "button-press-event", G_CALLBACK(&GtkShellImpl::on_button_press), this);
    g_signal_connect(e.view, "close", G_CALLBACK(&GtkShellImpl::on_view_close), this);
    g_signal_connect(e.view, "create", G_CALLBACK(&GtkShellImpl::on_create_view), this);
    g_signal_connect(e.view, "web-process-terminated", G_CALLBACK(&GtkShellImpl::on_web_process_gone), this);
    g_signal_connect(e.window, "destroy", G_CALLBACK(&GtkShellImpl::on_window_destroy), this);
    // GTK sets its own theme variant while it realizes the window; ours goes on after.
    g_signal_connect_after(e.window, "realize", G_CALLBACK(&GtkShellImpl::on_window_realize), this);
    g_signal_connect_after(e.window, "map", G_CALLBACK(&GtkShellImpl::on_window_realize), this);
    g_signal_connect(e.window, "delete-event", G_CALLBACK(&GtkShellImpl::on_delete), this);
  }

  void destroy_entry(const std::string& label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    WindowEntry* e = it->second.get();
    g_signal_handlers_disconnect_by_data(e->window, this);
    g_signal_handlers_disconnect_by_data(e->view, this);
    forget(e);
    gtk_widget_destroy(GTK_WIDGET(e->window));
    windows_.erase(it);
    release_memory_soon();
  }

  // A few seconds after the last of a burst of page loads and window closes (a closed
  // view's last parts go once its web process has let go of the page), once: never a
  // periodic wake-up.
  void release_memory_soon() {
    if (release_source_) g_source_remove(release_source_);
    release_source_ = g_timeout_add_seconds(kReleaseDelaySeconds, &GtkShellImpl::on_release_memory, this);
  }
  static gboolean on_release_memory(gpointer self_p) {
    auto* self = static_cast<GtkShellImpl*>(self_p);
    self->release_source_ = 0;
    release_free_heap();
    return G_SOURCE_REMOVE;
  }

  // Drops every trace of a window that is going away.
  void forget(WindowEntry* e) {
    core_.drop_listeners(e->label);
    if (e->background) g_object_unref(e->background);
    e->background = nullptr;
    by_view_.erase(e->view);
    if (e->last_press) gdk_event_free(e->last_press);
    e->last_press = nullptr;
  }

  void deliver(const std::string& window, const std::string& event, const OrderedJson& payload) {
    std::map<std::string, OrderedJson> ids;  // webview -> handler ids
    for (const Listener& l : core_.listeners_of(event, window)) {
      auto& list = ids[l.webview];
      if (list.is_null()) list = OrderedJson::array();
      list.push_back(l.handler);
    }
    const std::string event_json = OrderedJson(event).dump();
    const std::string payload_json = payload.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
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

  // ---- scheme: our assets and the command endpoint ----
  static void on_scheme(WebKitURISchemeRequest* req, gpointer self) {
    static_cast<GtkShellImpl*>(self)->serve(req);
  }

  void serve(WebKitURISchemeRequest* req) {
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

  void handle_ipc(WebKitURISchemeRequest* req, const std::string& path) {
    auto pending = std::make_shared<PendingCall>(req);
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
  bool is_local_call(WebKitURISchemeRequest* req, const std::string& page) const {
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

  static Result<std::string> read_body(WebKitURISchemeRequest* req) {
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
      if (out.size() > kMaxBody) {
        g_object_unref(in);
        return fail("the call's arguments are too large");
      }
    }
    g_object_unref(in);
    return out;
  }

  // ---- navigation and view signals ----
  // A view shows its own page and nothing else: no other document of our scheme (a dropped
  // image, the call endpoint), no foreign page. A link the user clicks to the outside opens
  // in the user's browser instead, within the opener's URL scope; a drop opens nothing.
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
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
    bool foreign_ok = entry && !entry->foreign_allowed.empty() && uri == entry->foreign_allowed;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (own_page || foreign_ok)) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    const auto& scopes = self->description_.access.facility_scopes;
    auto scope = scopes.find("opener");
    bool clicked = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                   webkit_navigation_action_is_user_gesture(action);
    if (clicked && !is_own_origin(uri) && scope != scopes.end() && app_config::url_in_scope(scope->second, uri, false)) {
      if (auto st = self->launch(uri); !st) log::warn(kLog, "cannot open link", {{"error", st.error()}});
    } else {
      // Without its query: a refused address may carry what is not ours to log.
      log::info(kLog, "navigation refused",
                {{"window", entry ? entry->label : std::string()}, {"url", uri.substr(0, uri.find_first_of("?#"))}});
    }
    return TRUE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self_p) {
    auto* self = static_cast<GtkShellImpl*>(self_p);
    if (event == WEBKIT_LOAD_FINISHED) self->release_memory_soon();
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new page starts with no listeners; forget the old page's registrations.
    if (auto it = self->by_view_.find(view); it != self->by_view_.end()) self->core_.drop_listeners(it->second->label);
  }

  static gboolean on_button_press(GtkWidget* widget, GdkEventButton* ev, gpointer self_p) {
    auto* self = static_cast<GtkShellImpl*>(self_p);
    if (auto it = self->by_view_.find(WEBKIT_WEB_VIEW(widget)); it != self->by_view_.end()) {
      if (it->second->last_press) gdk_event_free(it->second->last_press);
      it->second->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(ev));
    }
    return FALSE;
  }

  static void on_view_close(WebKitWebView* view, gpointer self_p) {
    auto* self = static_cast<GtkShellImpl*>(self_p);
    if (auto it = self->by_view_.find(view); it != self->by_view_.end()) {
      std::string label = it->second->label;
      self->run_on_main([self, label, alive = std::weak_ptr<bool>(self->alive_)] {
        if (auto a = alive.lock(); a && *a) self->destroy_entry(label);
      });
    }
  }

  static GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;  // pages never open windows of their own
  }

  static gboolean on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self_p) {
    auto* self = static_cast<GtkShellImpl*>(self_p);
    auto it = self->by_view_.find(view);
    if (it == self->by_view_.end()) return FALSE;
    WindowEntry& e = *it->second;
    log::error(kLog, "web page process ended", {{"window", e.label}, {"reason", std::to_string(reason)}});
    self->reload_after_crash(e);
    return FALSE;
  }

  // The page of a window whose web process ended is loaded again in a fresh process; the
  // application's state lives here, so the page reads it back as at its first start. A page
  // that takes its process down again and again is given up after a few tries.
  void reload_after_crash(WindowEntry& e) {
    const auto now = std::chrono::steady_clock::now();
    if (now - e.crash_window_start > std::chrono::seconds(60)) {
      e.crash_window_start = now;
      e.crash_reloads = 0;
    }
    if (++e.crash_reloads > kMaxCrashReloads) {
      log::error(kLog, "page not reloaded: its web process keeps ending", {{"window", e.label}});
      return;
    }
    core_.drop_listeners(e.label);
    std::string label = e.label;
    run_on_main([this, label, alive = std::weak_ptr<bool>(alive_)] {
      auto a = alive.lock();
      if (!a || !*a) return;
      WindowEntry* w = find(label);
      if (!w) return;
      log::info(kLog, "reloading the page after its web process ended", {{"window", label}});
      webkit_web_view_load_uri(w->view, w->page.c_str());
    });
  }

  static void on_window_realize(GtkWidget* win, gpointer self_p) {
    auto* self = static_cast<GtkShellImpl*>(self_p);
    for (const auto& [label, e] : self->windows_)
      if (GTK_WIDGET(e->window) == win) apply_title_bar_theme(*e);
  }

  static gboolean on_delete(GtkWidget* win, GdkEvent*, gpointer self_p) {
    auto* self = static_cast<GtkShellImpl*>(self_p);
    if (!self->close_handler_) return FALSE;
    for (const auto& [label, e] : self->windows_)
      if (GTK_WIDGET(e->window) == win) return self->close_handler_(label) ? FALSE : TRUE;
    return FALSE;
  }

  static void on_window_destroy(GtkWidget* win, gpointer self_p) {
    auto* self = static_cast<GtkShellImpl*>(self_p);
    for (auto it = self->windows_.begin(); it != self->windows_.end(); ++it) {
      if (GTK_WIDGET(it->second->window) == win) {
        self->forget(it->second.get());
        self->windows_.erase(it);
        self->release_memory_soon();
        return;
      }
    }
  }

  const app_config::ApplicationDescription& description_;
  GtkShellOptions options_;
  ShellCore core_;
  std::string token_;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows_;
  std::map<WebKitWebView*, WindowEntry*> by_view_;
  std::unique_ptr<Desktop> desktop_;
  std::function<bool(const std::string&)> close_handler_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  guint release_source_ = 0;  // the pending release after a close
  int exit_code_ = 0;
};

}  // namespace

Result<std::unique_ptr<GtkShell>> GtkShell::create(const app_config::ApplicationDescription& description,
                                                   GtkShellOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  auto shell = std::make_unique<GtkShellImpl>(description, std::move(options));
  if (auto st = shell->init(); !st) return fail(st.error());
  return std::unique_ptr<GtkShell>(std::move(shell));
}

}  // namespace quillmoth::platform::gtk
