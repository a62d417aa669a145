// Stacking and pointer questions about one top-level window, asked of the X server itself
// rather than of the order in which its events arrived.
// Include it after GTK/GDK headers: Xlib defines macros (Status, None, Bool) they trip over.
#pragma once

#include <X11/Xlib.h>

#include <optional>

namespace quillmoth::platform {

// Raises the managed top-level `window` above the other managed windows as a restack
// relative to the topmost of them: xfwm4 takes a plain raise for a request to focus the
// window, and the window that has the focus (an open menu) would lose it. Without a
// window manager's stacking list it is a plain raise. Callers trap the connection's errors.
void raise_above_others(Display* dpy, Window window);

struct PointerOverWindow {
  bool inside = false;   // within the window and its input shape
  bool buttons = false;  // a mouse button is held
  int root_x = 0, root_y = 0;  // the pointer's place on the screen, as the X server last saw it
};

// Whether the X server is Xwayland, whose pointer position stays where it was last seen
// over an X11 window while the pointer is over a Wayland window or the bare desktop.
bool x_server_is_xwayland(Display* dpy);

// Where the pointer is now with respect to `window`; none when the window is gone.
// Callers trap the connection's errors (the window may go at any time).
std::optional<PointerOverWindow> pointer_over_window(Display* dpy, Window window);

}  // namespace quillmoth::platform
