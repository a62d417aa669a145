// The desktop shell port: windows with web pages by label, the event loop, the command
// bridge between pages and the back end, events to pages, tray, dialogs, opener, autostart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/json_types.h"
#include "app_config/window_settings.h"
#include "platform/window_system.h"
#include "base/util/result.h"

namespace quillmoth::platform {

// Who called: labels from the shell's own window registry, never from the page.
struct Caller {
  std::string window;
  std::string webview;
};

// Carries one reply back to the calling page: a JSON value, or one error text for the user.
// May be called from any thread, at most once; a responder dropped unanswered answers
// "command ended without a reply".
using Responder = std::function<void(Result<OrderedJson>)>;

// The application's own commands (every name that does not begin with "plugin:"). Runs on
// the main thread, only for calls from our own pages.
using AppCommandHandler =
    std::function<void(const std::string& command, OrderedJson args, const Caller& caller, Responder respond)>;

// An event that a page sent with "plugin:event|emit" / "emit_to", for back-end listeners.
using PageEventHandler = std::function<void(const std::string& event, const OrderedJson& payload, const Caller& from)>;

struct WindowState {
  std::string label;
  std::string title;
  std::string url;             // the page the window shows now
  double x = 0, y = 0;         // outer position, logical pixels
  double width = 0, height = 0;  // inner size, logical pixels
  int scale_factor = 1;
  bool visible = false;
  bool focused = false;
  bool decorated = true;
  bool resizable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool minimized = false;
  bool maximized = false;
  std::string theme;           // the title bar's theme; empty: the system's
  double min_width = 0, min_height = 0;  // 0: no minimum
};

struct MenuItem {
  std::string id;       // reported to the handler when chosen; empty for a separator
  std::string text;     // empty with an empty id: a separator
  bool enabled = true;
  std::optional<bool> checked;  // a check item when set
  std::vector<MenuItem> submenu;
};

using MenuHandler = std::function<void(const std::string& item_id)>;

struct TrayOptions {
  std::string id = "main";
  std::string tooltip;
  // 32 x 32 RGBA pixels (the default window icon when empty).
  std::vector<std::uint8_t> icon_rgba;
  int icon_size = 32;
  std::vector<MenuItem> menu;
};

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

struct OpenDialogOptions {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::optional<std::string> default_path;
  std::vector<FileFilter> filters;
  std::optional<std::string> parent_window;  // label
};

struct SaveDialogOptions {
  std::string title;
  std::string file_name;                   // suggested name
  std::optional<std::string> folder;       // where the chooser starts
  std::vector<FileFilter> filters;
  std::optional<std::string> parent_window;  // label
};

// A chosen list of paths; empty when the user cancelled.
using DialogResult = std::function<void(Result<std::vector<std::string>>)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // ---- windows (main thread) ----
  // Creates a window showing one of our own pages ("index.html?window=x"). Refuses a
  // label already in use, an empty one, and a page outside our own front end.
  virtual Status create_window(const app_config::WindowSettings& settings) = 0;
  virtual Status close_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<WindowState> window_state(std::string_view label) const = 0;
  virtual Status set_window_size(std::string_view label, double width, double height) = 0;
  virtual Status set_window_position(std::string_view label, double x, double y) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Status minimize_window(std::string_view label) = 0;
  virtual Status set_always_on_top(std::string_view label, bool on) = 0;
  virtual Status set_skip_taskbar(std::string_view label, bool on) = 0;
  // The title bar's theme, "light" or "dark"; empty: follow the system.
  virtual Status set_window_theme(std::string_view label, std::string_view theme) = 0;
  // The colour behind the page, for the window and its web view.
  virtual Status set_window_background(std::string_view label, app_config::Rgba color) = 0;
  // Maximizes a window the user may resize, or restores it when it is maximized; a window
  // that may not be resized stays as it is.
  virtual Status toggle_maximize(std::string_view label) = 0;
  // "light" or "dark": the window's own title-bar theme, else the desktop's.
  virtual Result<std::string> window_theme(std::string_view label) const = 0;
  // Starts a window-manager move with the mouse button the page last pressed.
  virtual Status start_dragging(std::string_view label) = 0;
  virtual Status set_devtools_open(std::string_view label, bool open) = 0;
  // Asked when the user (or the window manager) closes a window: answer false to keep it
  // open (e.g. hide it instead). Without a handler windows close.
  virtual void set_close_requested_handler(std::function<bool(const std::string& label)> handler) = 0;

  // ---- screen (main thread; physical pixels) ----
  virtual std::vector<MonitorInfo> monitors() const = 0;
  // The primary monitor (the first when the system names none); none without monitors.
  virtual std::optional<MonitorInfo> primary_monitor() const = 0;
  // The monitor that holds the window; none when it is on no monitor.
  virtual Result<std::optional<MonitorInfo>> window_monitor(std::string_view label) const = 0;
  // Where the pointer is on the screen.
  virtual Result<PhysicalPoint> cursor_position() const = 0;

  // ---- event loop ----
  // Runs the loop on the calling (main) thread until quit(); gives the exit code.
  virtual int run() = 0;
  virtual void quit(int exit_code = 0) = 0;
  // Queues a closure for the main thread. Safe from any thread.
  virtual void run_on_main(std::function<void()> task) = 0;

  // ---- command bridge and events ----
  virtual void set_app_command_handler(AppCommandHandler handler) = 0;
  virtual void set_page_event_handler(PageEventHandler handler) = 0;
  // Sends an event to every page that listens for it (safe from any thread).
  virtual void emit(std::string_view event, const OrderedJson& payload) = 0;
  // Sends an event to the listening pages of one window (safe from any thread).
  virtual void emit_to(std::string_view window, std::string_view event, const OrderedJson& payload) = 0;

  // ---- tray and menus (main thread) ----
  virtual Status set_tray(const TrayOptions& options, MenuHandler on_item) = 0;
  virtual Status set_tray_tooltip(std::string_view tooltip) = 0;
  virtual Status remove_tray() = 0;
  // Shows a menu at the pointer over the window.
  virtual Status popup_menu(std::string_view window, const std::vector<MenuItem>& items, MenuHandler on_item) = 0;

  // ---- dialogs (main thread; the answer comes later on the main thread) ----
  virtual void open_file_dialog(const OpenDialogOptions& options, DialogResult done) = 0;
  // Asks where to save a file: one path (an existing file only after the user agreed to
  // replace it), or none when the user cancelled. Nothing is written.
  virtual void save_file_dialog(const SaveDialogOptions& options, DialogResult done) = 0;

  // ---- opener: no command shell is involved ----
  virtual Status open_url(std::string_view url) = 0;
  virtual Status open_path(std::string_view path) = 0;
  virtual Status reveal_items(const std::vector<std::string>& paths) = 0;

  // ---- autostart at login ----
  virtual Status set_autostart(bool enabled) = 0;
  virtual Result<bool> autostart_enabled() const = 0;

  // ---- deep links ----
  // Makes this program the user's handler of links of these schemes; a link then starts
  // the program with the link as an argument (handed to the running instance, if any).
  virtual Status register_deep_link_schemes(const std::vector<std::string>& schemes) = 0;
};

}  // namespace quillmoth::platform
