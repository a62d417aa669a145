// The panel on a HiDPI screen (2880×1800 at GDK_SCALE=2, on an X server of the test's
// own), pinned and docked, with and without a compositing manager: the orb, its peek on a
// hover, the orb again after the pointer left, and the panel menu each show their page on
// the screen, their windows cut to what the page draws (their middle in, their rounded
// corners out), not to another part of the page nor left whole; the orb's edge stays soft.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "docked_app.h"
#include "own_xvfb.h"
#include "requirements.h"
#include "test_env.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include "x11_test_client.h"
#include "xtest_pointer.h"

namespace quillmoth {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;

constexpr unsigned long kDesktopGrey = 0x808080;

struct Drawn {
  long page = 0;   // pixels that are not the desktop's grey
  long total = 0;
  bool centre_shaped = false;  // the window's shape holds its middle
  bool corner_shaped = false;  // and one of its corners
};

std::string text(const Drawn& d) {
  return std::to_string(d.page) + " of " + std::to_string(d.total) + " pixels drawn, middle " +
         (d.centre_shaped ? "in" : "outside") + " the shape, corners " + (d.corner_shaped ? "in it" : "outside");
}

struct Case {
  bool composited;
  bool pinned;
};

class PanelAtDoubleScale : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    // The server outlives the test: the application, never destroyed, stays on it.
    static auto* server = new testing::OwnXvfb("2880x1800x24");
    QM_SKIP_UNLESS_AVAILABLE(display, !server->name().empty());
    ::setenv("DISPLAY", server->name().c_str(), 1);
    ::setenv("GDK_SCALE", "2", 1);
    QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
    dpy_ = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    ASSERT_EQ(gdk_monitor_get_scale_factor(gdk_display_get_monitor(gdk_display_get_default(), 0)), 2);
    XSetWindowBackground(dpy_, DefaultRootWindow(dpy_), kDesktopGrey);
    XClearWindow(dpy_, DefaultRootWindow(dpy_));
    XSync(dpy_, False);
    if (GetParam().composited) {  // without shadows: the screen shows the windows' own pixels only
      compositor_ = std::make_unique<testing::ChildProgram>(std::vector<std::string>{"xcompmgr"});
      ASSERT_TRUE(compositor_->started());
      ASSERT_TRUE(pump_until([&] { return gdk_screen_is_composited(gdk_screen_get_default()); }, 5s))
          << "xcompmgr did not take the screen";
    }
    ASSERT_NO_FATAL_FAILURE(testing::start_docked_app(app_, "screen", GetParam().pinned));
    panel_ = app_->shell().native_window("main");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(panel_)) && width() == 48; }, 10s));
    pump_for(1s);  // the front end's first reads
  }

  int width() {
    int w = 0, h = 0;
    gtk_window_get_size(panel_, &w, &h);
    return w;
  }

  // What the screen shows where the window is (in device pixels, as the X server counts).
  Drawn on_screen(GtkWindow* window) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
    const ::Window xid = GDK_WINDOW_XID(gw);
    XSync(dpy_, False);
    XWindowAttributes a{};
    Drawn d;
    if (!XGetWindowAttributes(dpy_, xid, &a) || a.map_state != IsViewable) return d;
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(dpy_, xid, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
    XImage* image = XGetImage(dpy_, DefaultRootWindow(dpy_), x, y, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return d;
    for (int j = 0; j < a.height; ++j)
      for (int i = 0; i < a.width; ++i, ++d.total)
        if ((XGetPixel(image, i, j) & 0xffffff) != kDesktopGrey) ++d.page;
    XDestroyImage(image);
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy_, xid, ShapeBounding, &count, &ordering);
    auto shaped = [&](int px, int py) {
      for (int i = 0; i < count; ++i)
        if (px >= rects[i].x && px < rects[i].x + rects[i].width && py >= rects[i].y &&
            py < rects[i].y + rects[i].height)
          return true;
      return false;
    };
    d.centre_shaped = shaped(a.width / 2, a.height / 2);
    for (auto [px, py] : {std::pair{1, 1}, {a.width - 2, 1}, {1, a.height - 2}, {a.width - 2, a.height - 2}})
      d.corner_shaped = d.corner_shaped || shaped(px, py);
    if (rects) XFree(rects);
    return d;
  }

  // The window's own pixels that its page covers only in part: a round edge's soft rim.
  long soft_pixels(GtkWindow* window) {
    const ::Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window)));
    XSync(dpy_, False);
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy_, xid, &a) || a.depth != 32) return -1;
    XImage* image = XGetImage(dpy_, xid, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!image) return -1;
    long soft = 0;
    for (int j = 0; j < a.height; ++j)
      for (int i = 0; i < a.width; ++i) {
        const unsigned long alpha = XGetPixel(image, i, j) >> 24;
        if (alpha > 0 && alpha < 255) ++soft;
      }
    XDestroyImage(image);
    return soft;
  }

  // Waits until the window shows its page over at least `share` of its rectangle.
  ::testing::AssertionResult shows_its_page(GtkWindow* window, double share, const char* what) {
    Drawn d;
    if (pump_until([&] {
          d = on_screen(window);
          return d.centre_shaped && !d.corner_shaped && d.total > 0 && d.page >= share * d.total;
        }, 5s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << what << ": " << text(d);
  }

  // The panel's middle in device pixels.
  std::pair<int, int> panel_middle() {
    int x = 0, y = 0, w = 0, h = 0;
    gtk_window_get_position(panel_, &x, &y);
    gtk_window_get_size(panel_, &w, &h);
    return {2 * (x + w / 2), 2 * (y + h / 2)};
  }

  std::unique_ptr<testing::ChildProgram> compositor_;
  Application* app_ = nullptr;
  GtkWindow* panel_ = nullptr;
  Display* dpy_ = nullptr;
};

TEST_P(PanelAtDoubleScale, TheOrbThePeekAndTheMenuShowTheirPages) {
  // The orb is a disc: about 3/4 of its square.
  EXPECT_TRUE(shows_its_page(panel_, 0.6, "the orb at start"));
  const long soft_rim = soft_pixels(panel_);
  ASSERT_GT(soft_rim, 40) << "the orb has no soft edge to keep";

  for (int hover = 1; hover <= 2; ++hover) {
    SCOPED_TRACE("hover " + std::to_string(hover));
    auto [mx, my] = panel_middle();
    testing::fake_pointer_to(dpy_, mx - 4, my, 100ms);
    testing::fake_pointer_to(dpy_, mx, my, 30ms);
    const int peek = GetParam().pinned ? 360 : 268;
    ASSERT_TRUE(pump_until([&] { return width() == peek; }, 10s)) << "the hover opened no peek: " << width();
    pump_for(300ms);  // its animation's end
    EXPECT_TRUE(shows_its_page(panel_, 0.7, "the peek"));
    testing::fake_pointer_to(dpy_, 1400, 1200, 30ms);
    ASSERT_TRUE(pump_until([&] { return width() == 48; }, 10s)) << "the peek stayed open: " << width();
    pump_for(300ms);
    EXPECT_TRUE(shows_its_page(panel_, 0.6, "the orb after the pointer left"));
    // Its edge is as soft as before: not the peek's body left under the rim.
    long soft = 0;
    EXPECT_TRUE(pump_until([&] { return (soft = soft_pixels(panel_)) >= soft_rim * 3 / 4; }, 3s))
        << soft << " soft edge pixels, " << soft_rim << " at start";
  }

  auto [mx, my] = panel_middle();
  testing::fake_pointer_to(dpy_, mx, my, 30ms);
  testing::fake_button(dpy_, true, 3, 30ms);
  testing::fake_button(dpy_, false, 3, 30ms);
  GtkWindow* menu = nullptr;
  ASSERT_TRUE(pump_until([&] {
    menu = app_->shell().native_window("panel-menu");
    return menu && gtk_widget_get_mapped(GTK_WIDGET(menu));
  }, 10s)) << "the panel menu did not open";
  EXPECT_TRUE(shows_its_page(menu, 0.8, "the panel menu"));
}

INSTANTIATE_TEST_SUITE_P(Cases, PanelAtDoubleScale,
                         ::testing::Values(Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.pinned ? "Pinned" : "Docked") +
                                  (i.param.composited ? "UnderXcompmgr" : "WithoutCompositor");
                         });

}  // namespace
}  // namespace quillmoth
