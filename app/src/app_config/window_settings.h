// The settings of one window as the shell creates it: page, size, frame, behaviour and
// web-view options. Only "main" is configured up front; other windows are built at run time.
#pragma once

#include <optional>
#include <string>

namespace quillmoth::app_config {

struct Rgba {
  unsigned char r = 0, g = 0, b = 0, a = 0;
};

// What the window is to the window manager and the compositing manager, which place,
// focus, stack and shadow windows by their kind.
enum class WindowKind {
  normal,
  utility,       // a small tool window that stays with the application (the panel)
  popup_menu,    // a menu opened from another window
  notification,  // shown for a while and never focused (the voice HUD)
};

struct WindowSettings {
  std::string label;
  std::string url = "index.html";   // a page of our own front end, with an optional query
  std::string title;
  double width = 800, height = 600; // logical pixels
  std::optional<double> x, y;
  bool center = false;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<bool> prevent_overflow;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  std::optional<Rgba> background;
  bool shadow = true;
  WindowKind kind = WindowKind::normal;
  std::optional<std::string> theme;  // "light" or "dark" title bar; none: follow the system
  bool create = true;
  bool visible = true;
  bool focus = true;
  bool focusable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool always_on_bottom = false;
  bool closable = true, minimizable = true, maximizable = true;
  bool fullscreen = false, maximized = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool drag_drop_enabled = true;
  bool zoom_hotkeys_enabled = false;
  std::optional<std::string> parent;
  std::optional<std::string> window_classname;
  // Web view.
  // Script run in the page's top frame before the page's own scripts, on every load.
  std::optional<std::string> initialization_script;
  // The page runs in a web process of its own that ends with the window, rather than in
  // the one the other windows share: for a large window opened now and then, whose page's
  // memory (its heap, decoded fonts, caches) should go when it closes.
  bool own_page_process = false;
  bool incognito = false;
  bool use_https_scheme = false;
  std::optional<std::string> user_agent;
  std::optional<std::string> proxy_url;
  std::optional<std::string> data_directory;
  std::optional<bool> devtools;
  bool javascript_disabled = false;
};

// The one window the description configures.
WindowSettings main_window_settings();

}  // namespace quillmoth::app_config
