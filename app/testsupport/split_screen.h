// One screen split into two monitors side by side, as "xrandr --setmonitor" makes them: the
// left one holds the screen's output, the right one none, and GDK lists only the left one.
// Include it after the other headers: Xlib defines macros (Status, None, Bool) they trip over.
#pragma once

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace quillmoth::testing {

// Makes "left" at 0,0 and "right" at `width`,0, each `width` x `height`, on the display
// named by DISPLAY. The monitors last while the connection that made them is open: it is
// kept for the program's life. Fails the running test when the server does not take them.
inline void split_screen_in_two(int width, int height) {
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);
  XRRScreenResources* resources = XRRGetScreenResources(dpy, root);
  ASSERT_TRUE(resources && resources->noutput > 0);
  auto add = [&](const char* name, int x, bool with_output) {
    XRRMonitorInfo* m = XRRAllocateMonitor(dpy, with_output ? 1 : 0);
    m->name = XInternAtom(dpy, name, False);
    m->primary = with_output;
    m->x = x, m->y = 0, m->width = width, m->height = height, m->mwidth = 380, m->mheight = 240;
    if (with_output) m->outputs[0] = resources->outputs[0];
    XRRSetMonitor(dpy, root, m);
    XFree(m);
  };
  add("left", 0, true);
  add("right", width, false);
  XRRFreeScreenResources(resources);
  XSync(dpy, False);
  int count = 0;
  XRRFreeMonitors(XRRGetMonitors(dpy, root, True, &count));
  ASSERT_EQ(count, 2) << "the X server did not take the two monitors";
}

}  // namespace quillmoth::testing
