// The screens the shell's windows are on: the monitors, the primary one, a window's
// monitor and the pointer. Main thread; physical pixels.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/util/result.h"
#include "platform/window_system.h"

namespace quillmoth::platform {

class Screens {
 public:
  virtual ~Screens() = default;

  virtual std::vector<MonitorInfo> monitors() const = 0;
  // The primary monitor (the first when the system names none); none without monitors.
  virtual std::optional<MonitorInfo> primary_monitor() const = 0;
  // The monitor that holds the window; none when it is on no monitor.
  virtual Result<std::optional<MonitorInfo>> window_monitor(std::string_view label) const = 0;
  // Where the pointer is on the screen.
  virtual Result<PhysicalPoint> cursor_position() const = 0;
};

}  // namespace quillmoth::platform
