// The panel menu's first opening in the real application under a real window manager,
// (openbox, and xfwm4 with its own compositing manager), with and without one: from the first frame on screen the menu shows
// its page, never the black of a transparent window whose page has not been read yet,
// also when the click comes at once after the pointer reached the panel (soon after start
// the menu built ahead may still be loading its page), and the menu answers. Its card
// fills its window, and where the orb's and the card's rounded corners leave the window
// transparent the desktop shows, not a compositing manager's shadow of the rectangle.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "docked_app.h"
#include "test_env.h"
#include "requirements.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include "x11_test_client.h"
#include "xfwm4_session.h"

namespace quillmoth {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;

enum class Compositor { none, xcompmgr, xfwm4 };

struct Shot {
  long black = 0;
  long total = 0;
};

class PanelMenuFirstOpening : public ::testing::TestWithParam<Compositor> {
 protected:
  void SetUp() override {
    QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
    dpy_ = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    if (GetParam() == Compositor::xfwm4) {
      xfwm4_ = std::make_unique<testing::Xfwm4Session>(std::chrono::seconds(20), /*compositor=*/true);
      QM_SKIP_UNLESS_AVAILABLE(window_manager, xfwm4_->running());
      ASSERT_TRUE(pump_until([&] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 5s))
          << "xfwm4's compositing manager did not take the screen";
    } else {
      wm_ = std::make_unique<testing::WindowManager>();
      QM_SKIP_UNLESS_AVAILABLE(window_manager, wm_->running());
    }
    // A grey desktop: black on the screen can only be a window's. (xfwm4's compositing
    // manager paints the root black: a desktop window stands in for it there.)
    XSetWindowBackground(dpy_, DefaultRootWindow(dpy_), 0x808080);
    XClearWindow(dpy_, DefaultRootWindow(dpy_));
    desktop_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, DisplayWidth(dpy_, DefaultScreen(dpy_)),
                                   DisplayHeight(dpy_, DefaultScreen(dpy_)), 0, 0, 0x808080);
    const Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False);
    const Atom desktop_type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    XChangeProperty(dpy_, desktop_, type, XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&desktop_type), 1);
    XMapWindow(dpy_, desktop_);
    XSync(dpy_, False);
    if (GetParam() == Compositor::xcompmgr) {
      QM_SKIP_UNLESS_AVAILABLE(compositor, ::access("/usr/bin/xcompmgr", X_OK) == 0);
      compositor_ = std::make_unique<testing::ChildProgram>(std::vector<std::string>{"xcompmgr", "-c"});
      ASSERT_TRUE(compositor_->started());
      ASSERT_TRUE(pump_until([&] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 5s))
          << "xcompmgr did not take the screen";
    }
    ASSERT_NO_FATAL_FAILURE(testing::start_docked_app(app_));
    panel_ = app_->shell().native_window("main");
    pump_for(1s);  // the front end's first reads
  }

  // Whether a click at the screen point reaches the panel, not the desktop behind it.
  bool panel_takes_clicks_at(int x, int y) {
    int px = 0, py = 0;
    gtk_window_get_position(panel_, &px, &py);
    XSync(dpy_, False);
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy_, GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(panel_))),
                                            ShapeInput, &count, &ordering);
    bool in = false;
    for (int i = 0; i < count; ++i)
      in = in || (x - px >= rects[i].x && x - px < rects[i].x + rects[i].width && y - py >= rects[i].y &&
                  y - py < rects[i].y + rects[i].height);
    if (rects) XFree(rects);
    return in;
  }

  // The screen's pixel at a point of the window, as 0xRRGGBB.
  unsigned long screen_pixel(GtkWindow* window, int x, int y) {
    int ox = 0, oy = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &ox, &oy);
    XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), ox + x, oy + y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return 0;
    const unsigned long p = XGetPixel(image, 0, 0) & 0xffffff;
    XDestroyImage(image);
    return p;
  }

  // The corners of the window outside its page's rounded shape, where the grey desktop
  // should show: the ones that show something else, with what they show.
  std::string dark_corners(GtkWindow* window) {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    std::string found;
    for (auto [x, y] : {std::pair{1, 1}, {w - 2, 1}, {1, h - 2}, {w - 2, h - 2}}) {
      const unsigned long p = screen_pixel(window, x, y);
      bool grey = true;
      for (int shift : {16, 8, 0}) grey = grey && std::abs(static_cast<int>((p >> shift) & 0xff) - 0x80) <= 6;
      if (!grey) found += fmt::format("{},{}: #{:06x}; ", x, y, p);
    }
    return found;
  }

  // What the screen shows where the window is: how many of its pixels are black.
  Shot screen_under(GtkWindow* window) {
    int x = 0, y = 0, w = 0, h = 0;
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(window)), &x, &y);
    gtk_window_get_size(window, &w, &h);
    Shot shot;
    XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, w, h, AllPlanes, ZPixmap);
    if (!image) return shot;
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        const unsigned long p = XGetPixel(image, i, j);
        ++shot.total;
        if (((p >> 16) & 0xff) <= 6 && ((p >> 8) & 0xff) <= 6 && (p & 0xff) <= 6) ++shot.black;
      }
    XDestroyImage(image);
    return shot;
  }

  void TearDown() override {
    if (desktop_) XDestroyWindow(dpy_, desktop_);
  }

  std::unique_ptr<testing::WindowManager> wm_;
  std::unique_ptr<testing::Xfwm4Session> xfwm4_;
  ::Window desktop_ = 0;
  std::unique_ptr<testing::ChildProgram> compositor_;
  Application* app_ = nullptr;
  GtkWindow* panel_ = nullptr;
  Display* dpy_ = nullptr;
};

TEST_P(PanelMenuFirstOpening, ShowsNoBlackFromItsFirstFrame) {
  int px = 0, py = 0;
  gtk_window_get_position(panel_, &px, &py);
  const int cx = px + 24, cy = py + 24;
  ASSERT_TRUE(pump_until([&] { return panel_takes_clicks_at(cx, cy); }, 10s));
  std::string corners;
  EXPECT_TRUE(pump_until([&] { return (corners = dark_corners(panel_)).empty(); }, 3s))
      << "the orb's window shows around the orb: " << corners;
  XTestFakeMotionEvent(dpy_, -1, cx, cy, CurrentTime);
  XTestFakeButtonEvent(dpy_, 3, True, CurrentTime);
  XTestFakeButtonEvent(dpy_, 3, False, CurrentTime);
  XFlush(dpy_);

  GtkWindow* menu = nullptr;
  ASSERT_TRUE(pump_until([&] {
    menu = app_->shell().native_window("panel-menu");
    return menu && gtk_widget_get_mapped(GTK_WIDGET(menu));
  }, 10s)) << "the panel menu did not open";
  ASSERT_TRUE(pump_until([&] {
    XWindowAttributes a;
    XSync(dpy_, False);
    return XGetWindowAttributes(dpy_, GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(menu))), &a) &&
           a.map_state == IsViewable;
  }, 5s));
  // Its frames on the screen for the next second and a half, one every 50 ms.
  for (int frame = 0; frame < 30; ++frame) {
    const Shot shot = screen_under(menu);
    ASSERT_GT(shot.total, 0);
    // A few pixels of the rounded border's dark edge, and the panel's dark tooltip where the
    // pointer rests, may pass for black; the unread window's black covers nearly all of it.
    EXPECT_LT(shot.black * 10, shot.total) << "frame " << frame << " after the menu mapped: " << shot.black
                                            << " of " << shot.total << " pixels are black";
    pump_for(50ms);
  }
  WebKitWebView* page = app_->shell().native_webview("panel-menu");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(testing::run_js(page, "return document.querySelector('[data-action]') ? 'entries' : 'none'"), "entries");
  // The card is the window: nothing of the window shows below it or beside it.
  int w = 0, h = 0;
  gtk_window_get_size(menu, &w, &h);
  EXPECT_EQ(testing::run_js(page, "const r = document.querySelector('.menu').getBoundingClientRect();"
                                  "return `${r.x},${r.y} ${r.width}x${r.height}`"),
            fmt::format("0,0 {}x{}", w, h));
  EXPECT_TRUE(pump_until([&] { return (corners = dark_corners(menu)).empty(); }, 3s))
      << "the menu's window shows around its card: " << corners;
}

INSTANTIATE_TEST_SUITE_P(Compositing, PanelMenuFirstOpening,
                         ::testing::Values(Compositor::none, Compositor::xcompmgr, Compositor::xfwm4),
                         [](const ::testing::TestParamInfo<Compositor>& i) {
                           switch (i.param) {
                             case Compositor::none: return std::string("WithoutCompositor");
                             case Compositor::xcompmgr: return std::string("UnderXcompmgr");
                             case Compositor::xfwm4: return std::string("UnderXfwm4Compositor");
                           }
                           return std::string();
                         });

}  // namespace
}  // namespace quillmoth
