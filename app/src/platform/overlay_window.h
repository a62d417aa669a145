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
  // The window's page changed what it shows: once it has drawn that, its view is drawn
  // again into a fresh buffer. A transparent page's repaint is laid over what the buffer
  // held, and a pixel it covers only in part (a letter's soft edge) keeps a trace of the
  // state before. Nothing happens without the window.
  virtual void renew_drawing(std::string_view) {}
};

}  // namespace quillmoth::platform
