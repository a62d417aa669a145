// The overlay-window port: what a floating head-up window needs beyond the shell — clicks
// passing through to the windows beneath, and the native id the window in front is
// compared with. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/util/result.h"

namespace quillmoth::platform {

class OverlayWindows {
 public:
  virtual ~OverlayWindows() = default;
  // Clicks pass through the window (true) or reach it (false); it never takes the focus.
  virtual Status set_click_through(std::string_view label, bool through) = 0;
  // The window's native id (the X11 window); none when it does not exist or has none.
  virtual std::optional<std::uint64_t> native_id(std::string_view label) const = 0;
};

}  // namespace quillmoth::platform
