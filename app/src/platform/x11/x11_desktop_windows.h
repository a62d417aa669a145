// Other programs' windows on an X11 desktop through the window manager's EWMH hints:
// the client list, each window's process, class, title and state, activation and the
// active window; key state and synthesised keys through XTest.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/window_system.h"

namespace quillmoth::platform {

// Opens its own connection to `display` (none: $DISPLAY), so it may be used from a
// blocking thread. Null when the display cannot be opened. Process paths are read from
// "<proc_root>/<pid>/exe".
std::unique_ptr<DesktopWindows> make_x11_desktop_windows(const char* display = nullptr,
                                                         std::filesystem::path proc_root = "/proc");

}  // namespace quillmoth::platform
