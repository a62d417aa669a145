// The monitors as GDK knows them, told in the window-system port's terms: physical bounds
// and work area, scale, and a name that tells two monitors apart.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/window_system.h"

typedef struct _GdkDisplay GdkDisplay;
typedef struct _GdkMonitor GdkMonitor;

namespace quillmoth::platform::gtk {

// The monitor's name: the connector name of its output where the window system gives one
// ("HDMI-1"), else its model; when another monitor of the display would carry the same
// name, its physical position is added ("U2720Q@1920:0"), so no two share a saved dock.
// Empty when neither is known.
std::string monitor_name(GdkMonitor* monitor);

// One monitor in physical pixels with its name.
MonitorInfo monitor_info(GdkMonitor* monitor);

// Every monitor of the display, in GDK's order; on X11 with monitors RandR lists and GDK
// drops (those without an output of their own), RandR's list instead.
std::vector<MonitorInfo> display_monitors(GdkDisplay* display);

// The monitor that holds most of `frame` (physical); the nearest one when it lies on
// none; none without monitors.
std::optional<MonitorInfo> monitor_for_frame(GdkDisplay* display, const PhysicalRect& frame);

// The rules of the two above on plain values. `listed`: GDK's monitors; `randr`: RandR's,
// as {name, bounds}; `work_area`: the screen's, when the window manager sets one. A RandR
// monitor that GDK lists at the same bounds keeps GDK's record; another one gets its
// bounds within the screen's work area, and the scale of GDK's first monitor.
std::vector<MonitorInfo> merge_randr_monitors(const std::vector<MonitorInfo>& listed,
                                              const std::vector<std::pair<std::string, PhysicalRect>>& randr,
                                              const std::optional<PhysicalRect>& work_area);
std::optional<std::size_t> monitor_index_for_frame(const std::vector<MonitorInfo>& monitors, const PhysicalRect& frame);

// The primary monitor (the first when the system names none); none without monitors.
std::optional<MonitorInfo> primary_monitor_info(GdkDisplay* display);

// The name rule above on plain names: `base` of the monitor at (x, y) against the base
// names of all monitors of the display (itself included).
std::string distinct_monitor_name(const std::string& base, int x, int y, const std::vector<std::string>& all_bases);

}  // namespace quillmoth::platform::gtk
