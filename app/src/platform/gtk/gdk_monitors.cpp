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
  return out;
}

std::optional<MonitorInfo> primary_monitor_info(GdkDisplay* display) {
  GdkMonitor* m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  if (!m) return std::nullopt;
  return monitor_info(m);
}

}  // namespace quillmoth::platform::gtk
