// The shell's windows: our own pages in windows by label, their size, place, state and
// theme, and the question asked when one is closed. Main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app_config/window_settings.h"
#include "base/util/result.h"

namespace quillmoth::platform {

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
  // Whether the window would show its page when shown now: false only for a transparent
  // window not yet cut to what its page draws (shown, it would show black where the page
  // has yet to draw).
  bool drawn = true;
};

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Creates a window showing one of our own pages ("index.html?window=x"). Refuses a
  // label already in use, an empty one, and a page outside our own front end.
  virtual Status create_window(const app_config::WindowSettings& settings) = 0;
  virtual Status close_window(std::string_view label) = 0;
  virtual std::vector<std::string> window_labels() const = 0;
  virtual Result<WindowState> window_state(std::string_view label) const = 0;
  // Whether the window is shown; false for no such window. Asks the window system nothing,
  // unlike window_state, which reads the window's place from it.
  virtual bool window_visible(std::string_view label) const {
    auto state = window_state(label);
    return state && state->visible;
  }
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
};

}  // namespace quillmoth::platform
