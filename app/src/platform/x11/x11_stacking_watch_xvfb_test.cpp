// The stacking watch on a bare X display (no window manager): plain windows raised, moved,
// unmapped and pop-ups over the watched one, and a window manager's stale hints.
#include "platform/x11/x11_stacking_watch.h"
#include "requirements.h"

#include <gtest/gtest.h>
#include <poll.h>

// Last: Xlib's macros (Status, None, Bool) would trip other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace quillmoth::platform {
namespace {

class StackingWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    QM_SKIP_UNLESS_AVAILABLE(display, dpy_);
    root_ = DefaultRootWindow(dpy_);
    ours_ = window(100, 100, 200, 100, false);
    XMapWindow(dpy_, ours_);
    XSync(dpy_, False);
    watch_ = open_x11_stacking_watch(static_cast<std::uint32_t>(ours_));
    ASSERT_TRUE(watch_);
    (void)changed(100);
  }
  void TearDown() override {
    watch_.reset();
    if (dpy_) XCloseDisplay(dpy_);  // its windows go with it
  }

  ::Window window(int x, int y, int w, int h, bool popup) {
    XSetWindowAttributes a{};
    a.override_redirect = popup ? True : False;
    return XCreateWindow(dpy_, root_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0, CopyFromParent,
                         InputOutput, CopyFromParent, CWOverrideRedirect, &a);
  }
  // Sends what was asked, waits up to `ms` for the watch's events and reads them.
  bool changed(int ms = 1000) {
    XSync(dpy_, False);
    pollfd p{watch_->fd(), POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    return watch_->take_events();
  }

  Display* dpy_ = nullptr;
  ::Window root_ = 0, ours_ = 0;
  std::unique_ptr<X11StackingWatch> watch_;
};

TEST_F(StackingWatchTest, ToldOnlyWhenAViewableWindowAboveOverlapsIt) {
  EXPECT_FALSE(watch_->topmost_lost());

  ::Window other = window(250, 150, 100, 100, false);  // created above ours
  EXPECT_FALSE(changed(200)) << "an unmapped window changes nothing";
  XMapWindow(dpy_, other);
  EXPECT_TRUE(changed());
  EXPECT_TRUE(watch_->topmost_lost());
  XRaiseWindow(dpy_, ours_);
  EXPECT_TRUE(changed());
  EXPECT_FALSE(watch_->topmost_lost());

  XRaiseWindow(dpy_, other);
  EXPECT_TRUE(changed());
  EXPECT_TRUE(watch_->topmost_lost());
  XMoveWindow(dpy_, other, 600, 600);  // still above, no longer over it
  EXPECT_TRUE(changed());
  EXPECT_FALSE(watch_->topmost_lost());
  XMoveWindow(dpy_, other, 120, 120);
  EXPECT_TRUE(changed());
  EXPECT_TRUE(watch_->topmost_lost());
  XUnmapWindow(dpy_, other);
  EXPECT_TRUE(changed());
  EXPECT_FALSE(watch_->topmost_lost());

  // Pop-ups (menus, tooltips) pass over it without a fight.
  ::Window popup = window(120, 120, 50, 50, true);
  XMapWindow(dpy_, popup);
  EXPECT_TRUE(changed());
  EXPECT_FALSE(watch_->topmost_lost());

  // At rest nothing arrives.
  EXPECT_FALSE(changed(300));
}

TEST_F(StackingWatchTest, AWindowManagersLeftoverHintsDoNotAskForKeepAbove) {
  // _NET_SUPPORTED names the keep-above state, but no manager's check window is there:
  // the window's missing state is not a loss.
  Atom supported = XInternAtom(dpy_, "_NET_SUPPORTED", False);
  Atom above = XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False);
  Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
  XDeleteProperty(dpy_, root_, check);
  XChangeProperty(dpy_, root_, supported, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&above), 1);
  EXPECT_TRUE(changed());
  EXPECT_FALSE(watch_->topmost_lost());

  // With a live check window the state counts: the window has none, so it was lost.
  ::Window wm = window(-100, -100, 1, 1, true);
  XChangeProperty(dpy_, wm, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&wm), 1);
  XChangeProperty(dpy_, root_, check, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&wm), 1);
  EXPECT_TRUE(changed());
  EXPECT_TRUE(watch_->topmost_lost());
  XDestroyWindow(dpy_, wm);
  EXPECT_TRUE(changed());
  EXPECT_FALSE(watch_->topmost_lost());
  XDeleteProperty(dpy_, root_, check);
  XDeleteProperty(dpy_, root_, supported);
  XSync(dpy_, False);
}

}  // namespace
}  // namespace quillmoth::platform
