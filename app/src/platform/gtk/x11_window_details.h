// What GDK leaves to X11 itself: the title bar's theme variant of a window, the frame a
// window manager will give a window, and the connector name of a monitor's output
// (XRandR), for the GTK shell and panel window.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GdkWindow GdkWindow;
typedef struct _GdkMonitor GdkMonitor;
typedef struct _GdkDisplay GdkDisplay;

namespace quillmoth::platform::gtk {

// Asks the window manager to draw the window's title bar in the "light" or "dark" variant
// of its theme (the _GTK_THEME_VARIANT property); empty: its default. Does nothing off X11.
void set_title_bar_theme(GdkWindow* window, std::string_view theme);

// The title bar variant the window carries now; empty when none (or not on X11).
std::string title_bar_theme(GdkWindow* window);

// The widths of a window's frame (title bar and borders) around it.
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
  bool operator==(const FrameExtents&) const = default;
};

// Asks the window manager, before the window is mapped, which frame it will give the
// window (_NET_REQUEST_FRAME_EXTENTS); the answer is the window's _NET_FRAME_EXTENTS
// property. False when not on X11 or the window manager does not offer it.
bool request_frame_extents(GdkWindow* window);

// The window's _NET_FRAME_EXTENTS as the window manager set it; none when it has not.
std::optional<FrameExtents> frame_extents(GdkWindow* window);

// The connector name of the monitor's output ("HDMI-1", "DP-2", "screen" on Xvfb); empty
// off X11 or when the output cannot be read.
std::string monitor_connector_name(GdkMonitor* monitor);

// A monitor as RandR 1.5 lists it (X server pixels), outputs or none: GDK drops a monitor
// that has no output of its own, as one made with "xrandr --setmonitor NAME GEOMETRY none".
struct RandrMonitor {
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const RandrMonitor&) const = default;
};
// The active monitors of the display's screen; empty off X11 or without RandR 1.5.
std::vector<RandrMonitor> randr_monitors(GdkDisplay* display);
// The screen's work area of the current desktop (_NET_WORKAREA), X server pixels; none
// when the window manager sets none.
std::optional<RandrMonitor> net_work_area(GdkDisplay* display);

}  // namespace quillmoth::platform::gtk
