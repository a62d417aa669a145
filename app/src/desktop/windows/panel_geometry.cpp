/*
 * Turns layout names, work areas and pointer positions into frames, dock edges and window corners
 * by arithmetic alone: results depend on the arguments and on constants, so the calls need no
 * order. A free panel's centre is measured against three edges to pick a side, and the docking
 * code then places the frame's corner along that side. Menu placement builds four candidate
 * corners, takes the first that fits and otherwise clamps the first in the list. Coordinates stay
 * logical doubles until a scale is applied; the pinned top snap works on physical integers
 * throughout.
 */
#include "desktop/windows/panel_geometry.h"
#include "settings/settings.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quillmoth::windows {

namespace {

struct LayoutRow {
  PanelLayout layout;
  std::string_view name;
};
// There is no row for `collapsed`: both lookups reach it by finding nothing. A layout added
// without a row would be read and named as "collapsed".
constexpr LayoutRow kLayouts[] = {
    {PanelLayout::pinned_collapsed, "pinned-collapsed"}, {PanelLayout::peek, "peek"},
    {PanelLayout::pinned_peek, "pinned-peek"},           {PanelLayout::expanded, "expanded"},
    {PanelLayout::pinned_expanded, "pinned-expanded"},   {PanelLayout::widgets, "widgets"},
    {PanelLayout::pinned_widgets, "pinned-widgets"},
};

// clamp that takes the lower bound for NaN and never lets the upper bound fall below it.
double clamp_along(double v, double lo, double hi) {
  // std::clamp is undefined when its upper bound is below its lower one, as happens with a frame
  // larger than its area: 100 + 1000 - 1200 gives -100, raised here to 100.
  hi = std::max(lo, hi);
  if (std::isnan(v)) return lo;
  return std::clamp(v, lo, hi);
}

std::int64_t saturate_i64(double v) {
  if (std::isnan(v)) return 0;
  // The literal is 2^63, one above the largest int64, which a double cannot hold exactly.
  // Converting it or anything larger would be undefined, hence `>=` before the cast.
  if (v >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  // The cast drops the fraction toward zero, so -1920.7 becomes -1920.
  return static_cast<std::int64_t>(v);
}

}  // namespace

PanelLayout parse_surface_layout(std::string_view name) {
  for (const auto& row : kLayouts)
    if (row.name == name) return row.layout;
  return PanelLayout::collapsed;
}

std::string_view layout_name(PanelLayout layout) {
  for (const auto& row : kLayouts)
    if (row.layout == layout) return row.name;
  return "collapsed";
}

Size layout_frame(PanelLayout layout, bool dynamic_island) {
  switch (layout) {
    case PanelLayout::collapsed:
    case PanelLayout::pinned_collapsed: return {48, 48};
    case PanelLayout::peek: return {268, 48};
    case PanelLayout::pinned_peek: return {dynamic_island ? 520.0 : 360.0, 48};
    case PanelLayout::expanded:
    case PanelLayout::pinned_expanded: return {440, 420};
    case PanelLayout::widgets:
    case PanelLayout::pinned_widgets: return {800, 260};
  }
  return {48, 48};
}

bool layout_is_pinned(PanelLayout layout) {
  return layout == PanelLayout::pinned_collapsed || layout == PanelLayout::pinned_peek ||
         layout == PanelLayout::pinned_expanded || layout == PanelLayout::pinned_widgets;
}

bool layout_forces_top(PanelLayout layout) { return layout_is_pinned(layout) || layout == PanelLayout::widgets; }

// These heights repeat those in layout_frame, so a change to one must be made in the other.
double layout_surface_height(PanelLayout layout) {
  switch (layout) {
    case PanelLayout::expanded:
    case PanelLayout::pinned_expanded: return 420;
    case PanelLayout::widgets:
    case PanelLayout::pinned_widgets: return 260;
    default: return 48;
  }
}

std::string monitor_position_key(double x, double y) {
  return std::to_string(saturate_i64(x)) + ":" + std::to_string(saturate_i64(y));
}

nlohmann::ordered_json dock_change_json(const DockChange& c) {
  nlohmann::ordered_json j;
  j["side"] = std::string(dock_side_text(c.side));
  j["along"] = c.along;
  j["preview"] = c.preview;
  j["x"] = c.x;
  j["y"] = c.y;
  return j;
}

namespace {
struct EdgeDistances {
  double dl, dt, dr;
};
// Distances are absolute, so a centre 20 pixels beyond the left edge counts as 20 from it, just
// like one 20 pixels inside.
EdgeDistances distances(const MonitorWorkArea& a, Point c) {
  return {std::abs(c.x - a.x), std::abs(c.y - a.y), std::abs(a.x + a.width - c.x)};
}
// Both comparisons are strict, which settles the ties. With all three distances at 500, `top`
// stays the candidate and `right` does not displace it.
DockSide side_of(const EdgeDistances& d) {
  DockSide candidate = d.dt > d.dl ? DockSide::left : DockSide::top;
  return std::min(d.dl, d.dt) > d.dr ? DockSide::right : candidate;
}
}  // namespace

DockSide nearest_dock_side(const MonitorWorkArea& area, Point centre) { return side_of(distances(area, centre)); }

std::optional<DockSide> preview_dock_side(const MonitorWorkArea& area, Point centre) {
  auto d = distances(area, centre);
  // The limit is inclusive: 60 previews, 61 does not. side_of then picks an edge at that same
  // smallest distance.
  if (std::min({d.dl, d.dt, d.dr}) <= kPreviewDistance) return side_of(d);
  return std::nullopt;
}

// `along` is the corner's x on the top edge and its y on the side edges. The inset applies only
// away from the docked edge; along it the frame may touch the area's ends. For an area at x 100,
// 1000 wide, an 800-wide frame asked to sit at 900 lands at 300.
Point dock_point(const MonitorWorkArea& a, DockSide side, double along, double w, double h) {
  switch (side) {
    case DockSide::top: return {clamp_along(along, a.x, a.x + a.width - w), a.y + kDockInset};
    case DockSide::left: return {a.x + kDockInset, clamp_along(along, a.y, a.y + a.height - h)};
    case DockSide::right: return {a.x + a.width - w - kDockInset, clamp_along(along, a.y, a.y + a.height - h)};
  }
  return {};
}

double default_along(const MonitorWorkArea& a, DockSide side) {
  return side == DockSide::top ? a.x + a.width - kCollapsedSize - kDockInset : a.y + kDockInset;
}

Point pinned_point(const Rect& m, double width) { return {m.x + std::max(0.0, m.width - width) / 2, m.y}; }

Point snapped_collapsed_point(const MonitorWorkArea& a, DockSide side, Point p) {
  double along = side == DockSide::top ? p.x : p.y;
  return dock_point(a, side, along, kCollapsedSize, kCollapsedSize);
}

Point clamp_into_area(const MonitorWorkArea& a, const Rect& f) {
  auto clamp = [](double v, double lo, double hi) { return std::isnan(v) ? lo : std::min(std::max(v, lo), std::max(lo, hi)); };
  return {clamp(f.x, a.x, a.x + a.width - f.width), clamp(f.y, a.y, a.y + a.height - f.height)};
}

// The order matters: a 600 x 420 panel passes the first two tests and counts as widgets. The 800 x
// 260 widgets frame is too low for the 280 test and would end as a peek if the first test were
// gone.
PanelLayout pinned_layout_for_size(double w, double h) {
  if (w >= 600 && h >= 200) return PanelLayout::pinned_widgets;
  if (h >= 280) return PanelLayout::pinned_expanded;
  if (w >= 160) return PanelLayout::pinned_peek;
  return PanelLayout::pinned_collapsed;
}

bool panel_is_collapsed(double w, double h) { return !(w > 80 || h > 80); }

bool within_reanchor_tolerance(Point pos, Point target) {
  return std::abs(pos.x - target.x) < 0.5 && std::abs(pos.y - target.y) < 0.5;
}

std::int32_t to_physical(double logical, double scale) {
  double v = logical * scale;
  if (std::isnan(v)) return 0;
  v = std::round(v);  // halves away from zero
  if (v >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

// At the sides the anchor stays 24, half a collapsed panel, from the docked edge whatever the
// width, so it does not move on screen as a docked panel widens.
double surface_anchor(DockSide side, double width) {
  switch (side) {
    case DockSide::top: return width / 2;
    case DockSide::left: return 24;
    case DockSide::right: return width - 24;
  }
  return width / 2;
}

// Shifts the backing so that its own anchor falls on the window's. For a 48-wide panel at the top,
// 24 - 520 = -496, or -744 at scale 1.5; rounding happens once, after the subtraction.
std::int32_t backing_offset_x(DockSide side, double logical_width, double scale) {
  return to_physical(surface_anchor(side, logical_width) - kBackingAnchor, scale);
}

int pinned_top_snap_y(int new_x, int new_y, int window_width, int monitor_x, int monitor_y, int monitor_width,
                      int work_top) {
  if (work_top == monitor_y) return new_y;
  // Integer halving loses half a pixel on odd gaps, which the tolerance of 1 below absorbs.
  int centred = monitor_x + std::max(0, monitor_width - window_width) / 2;
  if (std::abs(new_x - centred) <= 1 && new_y == work_top) return monitor_y;
  return new_y;
}

bool menu_fits(const MonitorWorkArea& a, Point p) {
  return p.x >= a.x + kMenuMargin && p.y >= a.y + kMenuMargin && p.x + kMenuWidth <= a.x + a.width - kMenuMargin &&
         p.y + kMenuHeight <= a.y + a.height - kMenuMargin;
}

Point clamp_menu_position(const MonitorWorkArea& a, Point p) {
  double lo_x = a.x + kMenuMargin, lo_y = a.y + kMenuMargin;
  // In an area 200 wide at 0, the upper bound is 200 - 6 - 260 = -66; raising it to 6 keeps the
  // bounds valid for std::clamp.
  double hi_x = std::max(lo_x, a.x + a.width - kMenuMargin - kMenuWidth);
  double hi_y = std::max(lo_y, a.y + a.height - kMenuMargin - kMenuHeight);
  return {std::clamp(p.x, lo_x, hi_x), std::clamp(p.y, lo_y, hi_y)};
}

namespace {
template <std::size_t N>
Point first_fitting(const MonitorWorkArea& a, const Point (&candidates)[N]) {
  for (const Point& p : candidates)
    if (menu_fits(a, p)) return p;
  return clamp_menu_position(a, candidates[0]);
}
}  // namespace

// The side facing away from the docked edge comes first and the one toward that edge last. A 48 x
// 48 panel at (900, 4) docked on top gets its menu at x 900 + (48 - 260) / 2 = 794, y 4 + 48 + 8 =
// 60.
Point panel_menu_position(const MonitorWorkArea& a, const Rect& r, DockSide side) {
  Point below{r.x + (r.width - kMenuWidth) / 2, r.y + r.height + kMenuGap};
  Point right{r.x + r.width + kMenuGap, r.y + (r.height - kMenuHeight) / 2};
  Point left{r.x - kMenuWidth - kMenuGap, r.y + (r.height - kMenuHeight) / 2};
  Point above{r.x + (r.width - kMenuWidth) / 2, r.y - kMenuHeight - kMenuGap};
  switch (side) {
    case DockSide::left: {
      const Point order[] = {right, below, above, left};
      return first_fitting(a, order);
    }
    case DockSide::right: {
      const Point order[] = {left, below, above, right};
      return first_fitting(a, order);
    }
    case DockSide::top:
    default: {
      const Point order[] = {below, right, left, above};
      return first_fitting(a, order);
    }
  }
}

Point tray_menu_position(const MonitorWorkArea& a, Rect r) {
  // `r` is a copy, so it can be enlarged here. It grows right and down from its corner, which
  // shifts the centring: a 16-wide icon at x 1500 is centred as 24 wide, giving 1382.
  r.width = std::max(r.width, 24.0);
  r.height = std::max(r.height, 24.0);
  // The left and right candidates line up the menu's bottom with the icon's, so the menu extends
  // upward. For an icon at the top of the screen they fail along with the one above, leaving the
  // last.
  const Point order[] = {
      {r.x + (r.width - kMenuWidth) / 2, r.y - kMenuHeight - kMenuGap},
      {r.x - kMenuWidth - kMenuGap, r.y + r.height - kMenuHeight},
      {r.x + r.width + kMenuGap, r.y + r.height - kMenuHeight},
      {r.x + (r.width - kMenuWidth) / 2, r.y + r.height + kMenuGap},
  };
  return first_fitting(a, order);
}

}  // namespace quillmoth::windows
