// The main-window operations that code outside the window layer needs: show it, lay it
// out for a named layout, and the process-wide pinned flag. The window layer implements
// it; tests use the recording one of the test support library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/util/result.h"

namespace quillmoth {

// A layout of the main window, by name.
using SurfaceLayout = std::string;
inline constexpr std::string_view kPeekLayout = "peek";
inline constexpr std::string_view kPinnedPeekLayout = "pinned-peek";

struct SurfaceSize {
  double width = 0;
  double height = 0;
};

class DesktopSurfacePort {
 public:
  virtual ~DesktopSurfacePort() = default;
  // Shows the window "main" and gives it the focus.
  virtual Status show_main_window() = 0;
  // Lays the main window out for `layout` on its monitor; no size and no dynamic-island
  // switch mean "as the layout says".
  virtual Status place_main_window_for_mode(const SurfaceLayout& layout, std::optional<SurfaceSize> size,
                                            std::optional<bool> dynamic_island) = 0;
  // The pinned flag that the window layer keeps while the panel is pinned.
  virtual bool main_window_pinned() const = 0;
  virtual void set_main_window_pinned(bool pinned) = 0;
};

}  // namespace quillmoth
