/*
 * Converts GDK's monitors, whose coordinates are in scaled units, to physical pixels, and finds
 * the one a window frame belongs to. When RandR reports more monitors than GDK, the list is
 * rebuilt from RandR's. Merging, naming and picking work on plain values, so they can be tested
 * without a display.
 */
#include "platform/gtk/gdk_monitors.h"

#include <fmt/format.h>
#include <gdk/gdk.h>

#include <algorithm>

#include "platform/gtk/x11_window_details.h"

namespace quillmoth::platform::gtk {
namespace {

std::string base_name(GdkMonitor* monitor) {
  std::string name = monitor_connector_name(monitor);
  if (name.empty())
    if (const char* model = gdk_monitor_get_model(monitor)) name = model;
  return name;
}

}  // namespace

std::string distinct_monitor_name(const std::string& base, int x, int y, const std::vector<std::string>& all_bases) {
  if (base.empty()) return base;
  // The list includes the monitor itself, so a count of 1 means the name is unique. Each holder of
  // a shared name gets its position, not just the later ones, so the result does not depend on the
  // listing order.
  if (std::count(all_bases.begin(), all_bases.end(), base) <= 1) return base;
  return fmt::format("{}@{}:{}", base, x, y);
}

std::string monitor_name(GdkMonitor* monitor) {
  GdkDisplay* display = gdk_monitor_get_display(monitor);
  std::vector<std::string> bases;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    bases.push_back(base_name(gdk_display_get_monitor(display, i)));
  GdkRectangle g;
  gdk_monitor_get_geometry(monitor, &g);
  // The position in the name is physical: x = 960 at scale 2 is written as 1920.
  int s = gdk_monitor_get_scale_factor(monitor);
  return distinct_monitor_name(base_name(monitor), g.x * s, g.y * s, bases);
}

MonitorInfo monitor_info(GdkMonitor* monitor) {
  int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
  GdkRectangle g, a;
  gdk_monitor_get_geometry(monitor, &g);
  gdk_monitor_get_workarea(monitor, &a);
  MonitorInfo info;
  info.name = monitor_name(monitor);
  info.bounds = {g.x * s, g.y * s, g.width * s, g.height * s};
  info.work_area = {a.x * s, a.y * s, a.width * s, a.height * s};
  info.scale = s;
  return info;
}

std::vector<MonitorInfo> display_monitors(GdkDisplay* display) {
  std::vector<MonitorInfo> out;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i)
    out.push_back(monitor_info(gdk_display_get_monitor(display, i)));
  const std::vector<RandrMonitor> randr = randr_monitors(display);
  // RandR's list replaces GDK's only when it is longer; otherwise GDK's records stand and the
  // screen's work area is not asked for.
  if (randr.size() <= out.size()) return out;
  std::vector<std::pair<std::string, PhysicalRect>> plain;
  for (const auto& m : randr) plain.push_back({m.name, {m.x, m.y, m.width, m.height}});
  std::optional<PhysicalRect> area;
  if (auto a = net_work_area(display)) area = PhysicalRect{a->x, a->y, a->width, a->height};
  return merge_randr_monitors(out, plain, area);
}

// Order and count follow `randr`: a listed monitor whose bounds match none of its entries is left
// out. The match is exact, on all of the bounds.
std::vector<MonitorInfo> merge_randr_monitors(const std::vector<MonitorInfo>& listed,
                                              const std::vector<std::pair<std::string, PhysicalRect>>& randr,
                                              const std::optional<PhysicalRect>& work_area) {
  const double scale = listed.empty() ? 1 : listed.front().scale;
  std::vector<MonitorInfo> out;
  for (const auto& [name, bounds] : randr) {
    auto same = std::find_if(listed.begin(), listed.end(), [&](const MonitorInfo& m) { return m.bounds == bounds; });
    if (same != listed.end()) {
      out.push_back(*same);
      continue;
    }
    // The work area starts as the full bounds and stays so when the screen has none or the two do
    // not overlap.
    MonitorInfo m{name, bounds, bounds, scale};
    if (work_area) {
      // Intersects the monitor with the screen's work area. Bounds {1440, 0, 1440, 900} within {0,
      // 30, 2880, 870} give edges 1440, 30, 2880, 900, so the work area is {1440, 30, 1440, 870}.
      const int left = std::max(bounds.x, work_area->x), top = std::max(bounds.y, work_area->y);
      const int right = std::min(bounds.x + bounds.width, work_area->x + work_area->width);
      const int bottom = std::min(bounds.y + bounds.height, work_area->y + work_area->height);
      if (right > left && bottom > top) m.work_area = {left, top, right - left, bottom - top};
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The largest overlap wins, and the earlier monitor keeps a tie. Distance decides only while no
// monitor overlaps the frame.
std::optional<std::size_t> monitor_index_for_frame(const std::vector<MonitorInfo>& monitors, const PhysicalRect& f) {
  std::optional<std::size_t> best;
  long best_area = 0;
  double best_distance = 0;
  const double cx = f.x + f.width / 2.0, cy = f.y + f.height / 2.0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const PhysicalRect& b = monitors[i].bounds;
    // Clamped at 0, so that two negative spans cannot multiply into a false overlap. A frame 48
    // wide at x = 1420 has 20 columns left of an edge at 1440 and 28 right of it, so the right
    // monitor wins.
    const long w = std::max(0, std::min(f.x + f.width, b.x + b.width) - std::max(f.x, b.x));
    const long h = std::max(0, std::min(f.y + f.height, b.y + b.height) - std::max(f.y, b.y));
    // Distance from the frame's centre to the nearest point of the monitor, 0 along an axis where
    // the centre is within its span. Squares suffice for comparing.
    const double dx = std::max({b.x - cx, 0.0, cx - (b.x + b.width)});
    const double dy = std::max({b.y - cy, 0.0, cy - (b.y + b.height)});
    const double distance = dx * dx + dy * dy;
    // The first monitor is always taken, so a non-empty list always gives an index, even for an
    // empty frame.
    if (!best || w * h > best_area || (w * h == 0 && best_area == 0 && distance < best_distance)) {
      best = i;
      best_area = w * h;
      best_distance = distance;
    }
  }
  return best;
}

std::optional<MonitorInfo> monitor_for_frame(GdkDisplay* display, const PhysicalRect& frame) {
  const std::vector<MonitorInfo> all = display_monitors(display);
  // The index is valid only for this one snapshot of the monitors, so the record is copied out of
  // it here.
  if (auto i = monitor_index_for_frame(all, frame)) return all[*i];
  return std::nullopt;
}

std::optional<MonitorInfo> primary_monitor_info(GdkDisplay* display) {
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  // GDK may name no primary monitor; its first one then stands in. RandR's extra monitors are not
  // considered here.
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  return monitor_info(m);
}

}  // namespace quillmoth::platform::gtk
