// The window-system port: the panel window's native geometry (physical pixels, its
// monitor and work area, keep-above, the fixed web-view backing) and other programs' windows.
#pragma once

#include <cstdint>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/util/result.h"

namespace quillmoth::platform {

struct PhysicalPoint {
  int x = 0, y = 0;
  bool operator==(const PhysicalPoint&) const = default;
};
struct PhysicalRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PhysicalRect&) const = default;
};

// One monitor: its name (may be empty), whole bounds and work area (task bars and docks
// excluded), both physical, and its scale factor.
struct MonitorInfo {
  std::string name;
  PhysicalRect bounds;
  PhysicalRect work_area;
  double scale = 1;
  bool operator==(const MonitorInfo&) const = default;
};

// The panel window "main" as the native layer sees it. Main thread only.
class PanelWindow {
 public:
  virtual ~PanelWindow() = default;
  virtual bool exists() const = 0;
  virtual Result<double> scale_factor() const = 0;
  // The monitor that holds the window; none when it is on no monitor.
  virtual Result<std::optional<MonitorInfo>> current_monitor() const = 0;
  // The monitor that holds most of `frame` (physical), the window's where it is on none.
  virtual Result<std::optional<MonitorInfo>> monitor_of(const PhysicalRect&) const { return current_monitor(); }
  virtual Result<PhysicalPoint> outer_position() const = 0;
  virtual Result<PhysicalRect> outer_rect() const = 0;
  // Where the screen shows the window now, read from the window system itself (not what
  // was last asked for): its frame's corner and the window's size.
  virtual Result<PhysicalRect> placed_rect() const = 0;
  // Whether a pointer button is held down now (a drag of the window may be under way).
  virtual bool pointer_button_held() const = 0;
  // When a pointer button last went down on the window (a press that may have become a
  // drag); none before the first. Through Xwayland the compositor runs a drag, and the X
  // server may say no button is held while it does.
  virtual std::optional<std::chrono::steady_clock::time_point> last_press() const { return std::nullopt; }
  // The drag the last press of the first button began, once: a drop takes it, and a press
  // that became no drag began none. `grip` is the point of the window the press held, from
  // the window's corner (physical), as the window manager's move holds it: the move keeps
  // it under the pointer from the corner the frame had as the move began, whatever size the
  // window takes meanwhile. A window the program resizes while the press is held (before
  // the move begins) is held at the pressed place from its new corner. `pointer` is where
  // the pointer is on the screen now (physical), where the window system knows it during a
  // move: an X server of its own does, one through Xwayland does not (the compositor runs
  // the move).
  struct HeldDrag {
    PhysicalPoint grip;
    std::optional<PhysicalPoint> pointer;
  };
  virtual std::optional<HeldDrag> take_drag() { return std::nullopt; }
  virtual bool visible() const = 0;
  // Moves and sizes the window; `topmost` re-asserts the keep-above band in the same step.
  virtual Status set_frame(const PhysicalRect& frame, bool topmost) = 0;
  virtual Status move_to(PhysicalPoint p, bool topmost) = 0;
  // Sizes the fixed web-view backing (physical) and places it inside the window.
  virtual Status set_backing_size(int width, int height) = 0;
  virtual Status place_backing(int x, int y) = 0;
  virtual Result<PhysicalRect> backing_rect() const = 0;
  // Tool-window type, no task-bar entry, no shadow, transparent background.
  virtual Status prepare_panel_style() = 0;
  virtual Status set_keep_above(bool on) = 0;
  // Raises the window into the topmost band again, and asks for keep-above again when the
  // window manager dropped it.
  virtual void assert_topmost() = 0;
  // Whether the window is no longer on top: another window overlaps it from above, or it
  // lost its keep-above state. Cheap enough to ask on every stacking change.
  virtual bool topmost_lost() = 0;
  // Called after the window system's stacking order, a top-level window's place or this
  // window's state changed (bursts are merged: at most one call per 50 ms, the first one
  // at once). Nothing is called while nothing changes.
  virtual void set_stacking_handler(std::function<void()> handler) = 0;
  // Called with the new outer position (physical) whenever the window moved.
  virtual void set_move_handler(std::function<void(PhysicalPoint)> handler) = 0;
  // Called with true when the pointer comes over the window and with false when it leaves,
  // as the window system tells it (crossings between the window's own parts do not count).
  // The page's own pointer tracking can miss a leave after another window took the
  // pointer or the focus; this one does not.
  virtual void set_pointer_handler(std::function<void(bool over)> handler) = 0;
};

// Another program's top-level window as the desktop lists it.
struct DesktopWindow {
  std::uint64_t id = 0;
  std::uint32_t pid = 0;       // 0 when unknown
  std::string window_class;    // WM_CLASS class
  std::string title;
  bool visible = true;
  bool owned = false;          // transient for another window
  bool tool_window = false;    // utility / no-activate kind
  bool maximizable = true;
  bool minimized = false;
};

// Other programs' windows and processes, and synthesised keys (blocking thread use).
class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;
  // Top-level windows in stacking order of the window manager's client list.
  virtual std::vector<DesktopWindow> list_windows() = 0;
  // Re-reads one window (none when it is gone).
  virtual std::optional<DesktopWindow> window(std::uint64_t id) = 0;
  // The full executable path of a process (none when it cannot be read).
  virtual std::optional<std::string> process_image_path(std::uint32_t pid) = 0;
  // A package identity of the process when the platform has one (none on Linux).
  virtual std::optional<std::string> package_family(std::uint32_t pid) = 0;
  // Restores (when minimised) or shows the window, then asks to bring it to the front.
  virtual void activate(std::uint64_t id, bool restore) = 0;
  virtual std::uint64_t foreground() = 0;
  // Keys are named "ctrl", "shift", "alt", "super_l", "super_r", "k".
  virtual bool key_down(const std::string& key) = 0;
  // Sends key events (name, down?) in one go; gives how many were delivered.
  virtual int send_keys(const std::vector<std::pair<std::string, bool>>& events) = 0;
};

}  // namespace quillmoth::platform
