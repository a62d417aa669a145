// The pointer of the test display moved and its buttons pressed through XTest, each step
// followed by turns of the main loop for `settle`.
// Include it after the other headers: Xlib defines macros (Status, None, Bool) they trip over.
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <chrono>

#include "display_loop.h"

namespace quillmoth::testing {

inline void fake_pointer_to(Display* dpy, int x, int y, std::chrono::milliseconds settle) {
  XTestFakeMotionEvent(dpy, -1, x, y, CurrentTime);
  XFlush(dpy);
  pump_for(settle);
}

inline void fake_button(Display* dpy, bool down, unsigned int which, std::chrono::milliseconds settle) {
  XTestFakeButtonEvent(dpy, which, down ? True : False, CurrentTime);
  XFlush(dpy);
  pump_for(settle);
}

}  // namespace quillmoth::testing
