// Pure geometry of the panel and its pop-up menu: layouts and their frames, the dock
// edge, dock points, pinned targets, the backing offset and the menu's placement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "settings/dock_side.h"

namespace quillmoth::windows {

// The panel layout the front end names; every unknown text is `collapsed`.
enum class PanelLayout : std::uint8_t {
  collapsed = 0,
  pinned_collapsed = 1,
  peek = 2,
  pinned_peek = 3,
  expanded = 4,
  pinned_expanded = 5,
  widgets = 6,
  pinned_widgets = 7,
};

// Exact, case-sensitive names; anything else (the empty text too) is collapsed.
PanelLayout parse_surface_layout(std::string_view name);
std::string_view layout_name(PanelLayout layout);  // "collapsed" for 0

struct Size {
  double width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
struct Point {
  double x = 0, y = 0;
  bool operator==(const Point&) const = default;
};
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The frame of a layout; "pinned-peek" is 520 wide with dynamic-island compatibility.
Size layout_frame(PanelLayout layout, bool dynamic_island);
bool layout_is_pinned(PanelLayout layout);
// Layouts that always dock to the top edge (the pinned ones and "widgets").
bool layout_forces_top(PanelLayout layout);
// The backing height a layout needs: 48, 420 or 260.
double layout_surface_height(PanelLayout layout);

// The work area of a monitor in logical pixels, its scale and its key in "monitorDocks".
struct MonitorWorkArea {
  std::string key;
  double x = 0, y = 0, width = 0, height = 0;
  double scale = 1;
  bool operator==(const MonitorWorkArea&) const = default;
};

// The key of a monitor without a name: logical x and y, each saturated to an integer
// (not a number → 0), joined by ":".
std::string monitor_position_key(double x, double y);

// The payload of "dock-changed" and "pinned-reanchor".
struct DockChange {
  DockSide side = DockSide::top;
  double along = 0;
  bool preview = false;
  double x = 0, y = 0;
  bool operator==(const DockChange&) const = default;
};
nlohmann::ordered_json dock_change_json(const DockChange& change);

inline constexpr double kDockInset = 4;
inline constexpr double kCollapsedSize = 48;
inline constexpr double kPreviewDistance = 60;

// Nearest of the top, left and right edges to a centre point; top wins ties with left,
// top or left win ties with right. The bottom edge is never chosen.
DockSide nearest_dock_side(const MonitorWorkArea& area, Point centre);
// The edge within 60 pixels of the centre, or none.
std::optional<DockSide> preview_dock_side(const MonitorWorkArea& area, Point centre);
// The frame's top-left corner docked to `side` at `along` (clamped inside the area; a
// NaN along takes the lower bound).
Point dock_point(const MonitorWorkArea& area, DockSide side, double along, double width, double height);
// Where a collapsed panel at rest sits on a side when nothing was saved for the monitor.
double default_along(const MonitorWorkArea& area, DockSide side);
// Top centre of the whole monitor for a frame `width` wide.
Point pinned_point(const Rect& monitor, double width);
// The 48 x 48 frame snapped from position `p` to `side`.
Point snapped_collapsed_point(const MonitorWorkArea& area, DockSide side, Point p);

// The corner that keeps `frame` wholly inside the work area (its left and top edge when
// the frame is larger than the area); `frame`'s own corner when it already is inside.
Point clamp_into_area(const MonitorWorkArea& area, const Rect& frame);

// The pinned layout that a pinned panel of the given logical size shows now.
PanelLayout pinned_layout_for_size(double width, double height);
// A collapsed panel: neither side over 80.
bool panel_is_collapsed(double width, double height);
// True when `pos` is strictly within 0.5 of `target` on both axes.
bool within_reanchor_tolerance(Point pos, Point target);

// Logical to physical: round half away from zero, saturate to int32; NaN → 0.
std::int32_t to_physical(double logical, double scale);
// The anchor of the page inside a window `width` wide for a dock side.
double surface_anchor(DockSide side, double width);
// The x of the fixed backing inside the window, physical pixels.
std::int32_t backing_offset_x(DockSide side, double logical_width, double scale);
inline constexpr double kBackingWidth = 1040;
inline constexpr double kBackingMinHeight = 420;
inline constexpr double kBackingAnchor = 520;

// A pinned window's y is lifted to the monitor's top when something is docked at the
// top of the screen and the window sits centred (±1) exactly at the work area's top.
// All values physical.
int pinned_top_snap_y(int new_x, int new_y, int window_width, int monitor_x, int monitor_y, int monitor_width,
                      int work_top);

// ---- panel menu ----
inline constexpr double kMenuWidth = 260;
// The menu's card, which fills its window: the page's rows add up to this height.
inline constexpr double kMenuHeight = 401;
inline constexpr double kMenuGap = 8;
inline constexpr double kMenuMargin = 6;

bool menu_fits(const MonitorWorkArea& area, Point p);
Point clamp_menu_position(const MonitorWorkArea& area, Point p);
// Beside the panel rectangle, trying the sides in the order the dock side gives.
Point panel_menu_position(const MonitorWorkArea& area, const Rect& panel, DockSide side);
// Beside a tray icon's rectangle (logical; raised to at least 24 x 24): above, left,
// right, below.
Point tray_menu_position(const MonitorWorkArea& area, Rect icon);

}  // namespace quillmoth::windows
