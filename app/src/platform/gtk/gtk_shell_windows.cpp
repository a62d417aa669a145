// The GTK shell's windows: each a top-level GTK window holding one web view that shows
// one of our pages, with its size, place, stacking, theme and colour.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "base/util/log.h"
#include "platform/gtk/gdk_monitors.h"
#include "platform/gtk/gtk_shell_impl.h"
#include "platform/gtk/gtk_option_menu.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/gtk/page_reply_transport.h"
#include "platform/gtk/gtk_window_shape.h"
#include "platform/gtk/page_bridge.h"
#include "platform/gtk/web_memory.h"
#include "platform/gtk/x11_window_details.h"

namespace quillmoth::platform::gtk {
namespace {

constexpr int kMaxCrashReloads = 5;

void pin_size(GtkWindow* w, double width, double height) {
  GdkGeometry g{};
  g.min_width = g.max_width = static_cast<int>(width);
  g.min_height = g.max_height = static_cast<int>(height);
  gtk_window_set_geometry_hints(w, nullptr, &g, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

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

// The desktop's own dark preference, as it was before the app first chose a theme.
std::optional<bool> g_desktop_prefers_dark;

bool desktop_prefers_dark(GtkSettings* settings) {
  if (!g_desktop_prefers_dark) {
    gboolean prefer_dark = FALSE;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
    g_desktop_prefers_dark = prefer_dark != FALSE;
  }
  return *g_desktop_prefers_dark;
}

// What GTK draws inside a page (the list of a <select>, a tooltip) follows the app's theme,
// which is one for all its windows: otherwise a dark page opens a white list.
void apply_popup_theme(std::string_view theme) {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  const bool desktop_dark = desktop_prefers_dark(settings);  // kept before the first change
  const bool dark = theme.empty() ? desktop_dark : theme == "dark";
  g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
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

// Where a centred window opens: the work area of the monitor that holds `near` (the window
// it is opened from, else the panel), or of the primary monitor while there is neither.
std::optional<GdkRectangle> centring_area(GtkWindow* near) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  if (GdkWindow* gw = near ? gtk_widget_get_window(GTK_WIDGET(near)) : nullptr) {
    // Also on a monitor GDK leaves out (one without an output of its own).
    const int s = std::max(1, gdk_window_get_scale_factor(gw));
    GdkRectangle r{};
    gdk_window_get_frame_extents(gw, &r);
    if (auto m = monitor_for_frame(display, {r.x * s, r.y * s, r.width * s, r.height * s})) {
      const PhysicalRect& a = m->work_area;
      if (a.width > 0 && a.height > 0) return GdkRectangle{a.x / s, a.y / s, a.width / s, a.height / s};
    }
  }
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  if (area.width <= 0 || area.height <= 0) return std::nullopt;
  return area;
}

// Room left for a title bar and borders when a window is fitted to a work area.
constexpr int kFrameRoomX = 16, kFrameRoomY = 48;

// The work area a window not yet mapped is to be centred in, on the window.
constexpr const char* kCentringKey = "quillmoth-centring-area";

// Where a frame of `frame_width` x `frame_height` sits centred in `area`.
GdkPoint centred_corner(const GdkRectangle& area, int frame_width, int frame_height) {
  return {area.x + std::max(0, area.width - frame_width) / 2, area.y + std::max(0, area.height - frame_height) / 2};
}

// Centres the window in `area`, frame and all. A window with a frame asks the window
// manager, once it is realized, which frame it will get, and is placed for that frame
// before it is mapped, so it first shows where it stays; until the answer it is centred
// without one. When it is mapped a frame that still sits elsewhere is centred. A
// resizable window larger than the area opens smaller, down to its minimum.
void centre_in(GtkWindow* w, const GdkRectangle& area, const app_config::WindowSettings& s, int& width, int& height) {
  if (s.resizable) {
    const int room_w = area.width - (s.decorations ? kFrameRoomX : 0);
    const int room_h = area.height - (s.decorations ? kFrameRoomY : 0);
    width = std::max(std::min(width, room_w), static_cast<int>(s.min_width.value_or(1)));
    height = std::max(std::min(height, room_h), static_cast<int>(s.min_height.value_or(1)));
  }
  const GdkPoint at = centred_corner(area, width, height);
  gtk_window_move(w, at.x, at.y);
  g_object_set_data_full(G_OBJECT(w), kCentringKey, g_memdup2(&area, sizeof area), g_free);
  if (s.decorations) {
    gtk_widget_add_events(GTK_WIDGET(w), GDK_PROPERTY_CHANGE_MASK);
    g_signal_connect_after(w, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                             if (g_object_get_data(G_OBJECT(widget), kCentringKey))
                               request_frame_extents(gtk_widget_get_window(widget));
                           }), nullptr);
    g_signal_connect(w, "property-notify-event",
                     G_CALLBACK(+[](GtkWidget* widget, GdkEventProperty* e, gpointer) -> gboolean {
                       const auto* a = static_cast<const GdkRectangle*>(g_object_get_data(G_OBJECT(widget), kCentringKey));
                       if (!a || gtk_widget_get_mapped(widget) ||
                           e->atom != gdk_atom_intern_static_string("_NET_FRAME_EXTENTS"))
                         return FALSE;
                       auto frame = frame_extents(gtk_widget_get_window(widget));
                       if (!frame) return FALSE;
                       int cw = 0;
                       int ch = 0;
                       gtk_window_get_size(GTK_WINDOW(widget), &cw, &ch);
                       const GdkPoint p = centred_corner(*a, cw + frame->left + frame->right, ch + frame->top + frame->bottom);
                       gtk_window_move(GTK_WINDOW(widget), p.x, p.y);
                       return FALSE;
                     }), nullptr);
  }
  g_signal_connect(w, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) -> gboolean {
                     const auto* a = static_cast<const GdkRectangle*>(g_object_get_data(G_OBJECT(widget), kCentringKey));
                     if (!a) return FALSE;
                     GdkWindow* gw = gtk_widget_get_window(widget);
                     GdkRectangle frame{};
                     gdk_window_get_frame_extents(gw, &frame);
                     // Where GDK cannot find the frame yet (KWin's Xwayland as the window
                     // maps) it gives 1x1 at 0,0: centring that would throw the window to
                     // the far corner. The window's size and the frame announced serve then.
                     const bool found = frame.width > 1 && frame.height > 1;
                     if (!found) {
                       gtk_window_get_size(GTK_WINDOW(widget), &frame.width, &frame.height);
                       if (auto extents = frame_extents(gw)) {
                         frame.width += extents->left + extents->right;
                         frame.height += extents->top + extents->bottom;
                       }
                     }
                     const GdkPoint p = centred_corner(*a, frame.width, frame.height);
                     g_object_set_data(G_OBJECT(widget), kCentringKey, nullptr);
                     if (!found || frame.x != p.x || frame.y != p.y) gtk_window_move(GTK_WINDOW(widget), p.x, p.y);
                     return FALSE;
                   }), nullptr);
}

// The top-level window of a new entry with the settings' size, place, stacking and
// taskbar hints; no view yet. A centred window opens in the middle of `area` when given.
std::unique_ptr<WindowEntry> new_window_entry(const app_config::WindowSettings& s,
                                              const std::optional<GdkRectangle>& area) {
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
  if (s.theme) apply_popup_theme(*s.theme);
  gtk_window_set_keep_above(entry->window, s.always_on_top);
  gtk_window_set_keep_below(entry->window, s.always_on_bottom);
  gtk_window_set_skip_taskbar_hint(entry->window, s.skip_taskbar);
  gtk_window_set_skip_pager_hint(entry->window, s.skip_taskbar);
  gtk_window_set_accept_focus(entry->window, s.focusable);
  gtk_window_set_focus_on_map(entry->window, s.focus);
  gtk_window_set_deletable(entry->window, s.closable);
  int width = static_cast<int>(s.width), height = static_cast<int>(s.height);
  if (s.center && area) centre_in(entry->window, *area, s, width, height);
  else if (s.center) gtk_window_set_position(entry->window, GTK_WIN_POS_CENTER);
  if (s.x && s.y) gtk_window_move(entry->window, static_cast<int>(*s.x), static_cast<int>(*s.y));
  gtk_window_set_default_size(entry->window, width, height);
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
  show_option_menus_ourselves(e.view);
}

}  // namespace

Status GtkShellImpl::create_configured_windows() {
  for (const auto& w : description_.windows)
    if (w.create)
      if (auto st = create_window(w); !st) return st;
  return {};
}

Status GtkShellImpl::create_window(const app_config::WindowSettings& s) {
  if (s.label.empty()) return fail("a window needs a label");
  if (windows_.contains(s.label)) return fail(fmt::format("a window labelled \"{}\" already exists", s.label));
  if (!is_own_page_path(s.url)) return fail("a window may only show the application's own pages");

  // A window opened from another opens on that one's monitor, where the user is looking.
  const WindowEntry* near = s.parent ? find(*s.parent) : nullptr;
  if (!near || !gtk_widget_get_mapped(GTK_WIDGET(near->window))) near = find("main");
  auto entry = new_window_entry(s, s.center ? centring_area(near ? near->window : nullptr) : std::nullopt);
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
    // showing maps it already cut to what the page draws, not as a black rectangle. A
    // centred window with a frame learns the frame's size meanwhile.
    if (s.transparent || (s.center && s.decorations)) gtk_widget_realize(GTK_WIDGET(raw->window));
  }
  return {};
}

Status GtkShellImpl::close_window(std::string_view label) {
  if (!find(label)) return no_window(label);
  destroy_entry(std::string(label));
  return {};
}

std::vector<std::string> GtkShellImpl::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [l, e] : windows_) out.push_back(l);
  return out;
}

bool GtkShellImpl::window_visible(std::string_view label) const {
  const WindowEntry* e = find(label);
  return e && gtk_widget_get_visible(GTK_WIDGET(e->window));
}

Result<WindowState> GtkShellImpl::window_state(std::string_view label) const {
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

Status GtkShellImpl::set_window_size(std::string_view label, double width, double height) {
  WindowEntry* e = find(label);
  if (!e) return no_window(label);
  if (width < 1 || height < 1 || width > 100000 || height > 100000) return fail("invalid window size");
  if (!e->resizable) pin_size(e->window, width, height);
  gtk_window_resize(e->window, static_cast<int>(width), static_cast<int>(height));
  return {};
}

Status GtkShellImpl::set_window_position(std::string_view label, double x, double y) {
  WindowEntry* e = find(label);
  if (!e) return no_window(label);
  gtk_window_move(e->window, static_cast<int>(x), static_cast<int>(y));
  return {};
}

Status GtkShellImpl::show_window(std::string_view label) {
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

Status GtkShellImpl::hide_window(std::string_view label) {
  WindowEntry* e = find(label);
  if (!e) return no_window(label);
  if (gtk_widget_get_visible(GTK_WIDGET(e->window))) e->hidden_by_us = true;
  gtk_widget_hide(GTK_WIDGET(e->window));
  return {};
}

Status GtkShellImpl::focus_window(std::string_view label) {
  WindowEntry* e = find(label);
  if (!e) return no_window(label);
  gtk_window_present(e->window);
  return {};
}

Status GtkShellImpl::minimize_window(std::string_view label) {
  WindowEntry* e = find(label);
  if (!e) return no_window(label);
  gtk_window_iconify(e->window);
  return {};
}

Status GtkShellImpl::set_always_on_top(std::string_view label, bool on) {
  WindowEntry* e = find(label);
  if (!e) return no_window(label);
  gtk_window_set_keep_above(e->window, on);
  e->always_on_top = on;
  return {};
}

Status GtkShellImpl::set_skip_taskbar(std::string_view label, bool on) {
  WindowEntry* e = find(label);
  if (!e) return no_window(label);
  gtk_window_set_skip_taskbar_hint(e->window, on);
  gtk_window_set_skip_pager_hint(e->window, on);
  return {};
}

Status GtkShellImpl::set_window_theme(std::string_view label, std::string_view theme) {
  WindowEntry* e = find(label);
  if (!e) return no_window(label);
  if (!theme.empty() && theme != "light" && theme != "dark") return fail(fmt::format("unknown theme \"{}\"", theme));
  e->theme = std::string(theme);
  apply_title_bar_theme(*e);  // or when the window is realized
  apply_popup_theme(theme);
  return {};
}

Status GtkShellImpl::set_window_background(std::string_view label, app_config::Rgba c) {
  WindowEntry* e = find(label);
  if (!e) return no_window(label);
  GdkRGBA color{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
  webkit_web_view_set_background_color(e->view, &color);
  paint_window_background(*e, c);
  return {};
}

Status GtkShellImpl::toggle_maximize(std::string_view label) {
  WindowEntry* e = find(label);
  if (!e) return no_window(label);
  if (!e->resizable) return {};
  if (gtk_window_is_maximized(e->window)) gtk_window_unmaximize(e->window);
  else gtk_window_maximize(e->window);
  return {};
}

Result<std::string> GtkShellImpl::window_theme(std::string_view label) const {
  const WindowEntry* e = find(label);
  if (!e) return no_window(label);
  if (!e->theme.empty()) return e->theme;
  // The desktop's: a dark preference, or a theme named as a dark variant.
  GtkSettings* settings = gtk_settings_get_default();
  bool prefer_dark = false;
  gchar* name = nullptr;
  if (settings) {
    prefer_dark = desktop_prefers_dark(settings);
    g_object_get(settings, "gtk-theme-name", &name, nullptr);
  }
  std::string theme_name = name ? name : "";
  g_free(name);
  bool dark = prefer_dark || theme_name.ends_with("-dark") || theme_name.ends_with("-Dark") ||
              theme_name.ends_with(":dark");
  return std::string(dark ? "dark" : "light");
}

Status GtkShellImpl::start_dragging(std::string_view label) {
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
  // The window manager takes the pointer with the press, and its release goes to the
  // window manager alone: the view, still holding the button, would take the next press
  // for none and start no drag from it. It is told now that the button is up.
  GdkEvent* up = gdk_event_copy(e->last_press);
  up->button.type = GDK_BUTTON_RELEASE;
  if (b.button >= 1 && b.button <= 5)
    up->button.state = static_cast<GdkModifierType>(up->button.state | (GDK_BUTTON1_MASK << (b.button - 1)));
  gtk_widget_event(GTK_WIDGET(e->view), up);
  gdk_event_free(up);
  return {};
}

Status GtkShellImpl::set_devtools_open(std::string_view label, bool open) {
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

GtkWindow* GtkShellImpl::native_window(std::string_view label) const {
  const WindowEntry* e = find(label);
  return e ? e->window : nullptr;
}

WebKitWebView* GtkShellImpl::native_webview(std::string_view label) const {
  const WindowEntry* e = find(label);
  return e ? e->view : nullptr;
}

void GtkShellImpl::set_close_requested_handler(std::function<bool(const std::string&)> handler) {
  close_handler_ = std::move(handler);
}

void GtkShellImpl::connect_window_signals(WindowEntry& e) {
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

gboolean GtkShellImpl::on_button_press(GtkWidget* widget, GdkEventButton* ev, gpointer self_p) {
  auto* self = static_cast<GtkShellImpl*>(self_p);
  if (auto it = self->by_view_.find(WEBKIT_WEB_VIEW(widget)); it != self->by_view_.end()) {
    if (it->second->last_press) gdk_event_free(it->second->last_press);
    it->second->last_press = gdk_event_copy(reinterpret_cast<GdkEvent*>(ev));
  }
  return FALSE;
}

void GtkShellImpl::on_view_close(WebKitWebView* view, gpointer self_p) {
  auto* self = static_cast<GtkShellImpl*>(self_p);
  if (auto it = self->by_view_.find(view); it != self->by_view_.end()) {
    std::string label = it->second->label;
    self->run_on_main([self, label, alive = std::weak_ptr<bool>(self->alive_)] {
      if (auto a = alive.lock(); a && *a) self->destroy_entry(label);
    });
  }
}

GtkWidget* GtkShellImpl::on_create_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // pages never open windows of their own
}

gboolean GtkShellImpl::on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self_p) {
  auto* self = static_cast<GtkShellImpl*>(self_p);
  auto it = self->by_view_.find(view);
  if (it == self->by_view_.end()) return FALSE;
  WindowEntry& e = *it->second;
  log::error(kShellLog, "web page process ended", {{"window", e.label}, {"reason", std::to_string(reason)}});
  self->reload_after_crash(e);
  return FALSE;
}

// The page of a window whose web process ended is loaded again in a fresh process; the
// application's state lives here, so the page reads it back as at its first start. A page
// that takes its process down again and again is given up after a few tries.
void GtkShellImpl::reload_after_crash(WindowEntry& e) {
  const auto now = std::chrono::steady_clock::now();
  if (now - e.crash_window_start > std::chrono::seconds(60)) {
    e.crash_window_start = now;
    e.crash_reloads = 0;
  }
  if (++e.crash_reloads > kMaxCrashReloads) {
    log::error(kShellLog, "page not reloaded: its web process keeps ending", {{"window", e.label}});
    return;
  }
  core_.drop_listeners(e.label);
  std::string label = e.label;
  run_on_main([this, label, alive = std::weak_ptr<bool>(alive_)] {
    auto a = alive.lock();
    if (!a || !*a) return;
    WindowEntry* w = find(label);
    if (!w) return;
    log::info(kShellLog, "reloading the page after its web process ended", {{"window", label}});
    webkit_web_view_load_uri(w->view, w->page.c_str());
  });
}

void GtkShellImpl::on_window_realize(GtkWidget* win, gpointer self_p) {
  auto* self = static_cast<GtkShellImpl*>(self_p);
  for (const auto& [label, e] : self->windows_)
    if (GTK_WIDGET(e->window) == win) apply_title_bar_theme(*e);
}

gboolean GtkShellImpl::on_delete(GtkWidget* win, GdkEvent*, gpointer self_p) {
  auto* self = static_cast<GtkShellImpl*>(self_p);
  if (!self->close_handler_) return FALSE;
  for (const auto& [label, e] : self->windows_)
    if (GTK_WIDGET(e->window) == win) return self->close_handler_(label) ? FALSE : TRUE;
  return FALSE;
}

void GtkShellImpl::on_window_destroy(GtkWidget* win, gpointer self_p) {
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

}  // namespace quillmoth::platform::gtk
