// The monitors as GDK knows them, told in the window-system port's terms: physical bounds
// and work area, scale, and a name that tells two monitors apart.
#pragma once

#include <optional>
#include <string>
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

// Every monitor of the display, in GDK's order.
std::vector<MonitorInfo> display_monitors(GdkDisplay* display);

// The primary monitor (the first when the system names none); none without monitors.
std::optional<MonitorInfo> primary_monitor_info(GdkDisplay* display);

// The name rule above on plain names: `base` of the monitor at (x, y) against the base
// names of all monitors of the display (itself included).
std::string distinct_monitor_name(const std::string& base, int x, int y, const std::vector<std::string>& all_bases);

}  // namespace quillmoth::platform::gtk
