// Dragging the widened panel with the mouse under a real window manager, with the built-in
// front end: a drop past the screen's edge leaves the panel on the screen, and a drag the
// user aborts does not leave the panel widened once the pointer is elsewhere.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/paths.h"
#include "docked_app.h"
#include "test_env.h"
#include "requirements.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include "xtest_pointer.h"

namespace quillmoth {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;
using testing::WindowManager;

class PanelDrag : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
    wm_ = std::make_unique<WindowManager>();
    QM_SKIP_UNLESS_AVAILABLE(window_manager, wm_->running());
    ASSERT_NO_FATAL_FAILURE(testing::start_docked_app(app_));
    panel_ = app_->shell().native_window("main");
    dpy_ = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    ASSERT_TRUE(pump_until([&] { return frame() == (Frame{300, 4, 48, 48}); }, 10s)) << describe();
    pump_for(1s);  // the front end's first reads
  }
  struct Frame {
    int x, y, w, h;
    bool operator==(const Frame&) const = default;
  };
  Frame frame() {
    Frame f{};
    gtk_window_get_position(panel_, &f.x, &f.y);
    gtk_window_get_size(panel_, &f.w, &f.h);
    return f;
  }
  std::string describe() {
    Frame f = frame();
    return std::to_string(f.x) + "," + std::to_string(f.y) + " " + std::to_string(f.w) + "x" + std::to_string(f.h);
  }
  void pointer(int x, int y, std::chrono::milliseconds settle = 20ms) { testing::fake_pointer_to(dpy_, x, y, settle); }
  void button(bool down, unsigned int which = 1) { testing::fake_button(dpy_, down, which, 50ms); }
  // Whether a click at the screen point reaches the panel, not the window behind it.
  bool takes_clicks_at(int x, int y) {
    Frame f = frame();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(panel_));
    XSync(dpy_, False);
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(dpy_, GDK_WINDOW_XID(gw), ShapeInput, &count, &ordering);
    bool in = false;
    for (int i = 0; i < count; ++i)
      in = in || (x - f.x >= rects[i].x && x - f.x < rects[i].x + rects[i].width && y - f.y >= rects[i].y &&
                  y - f.y < rects[i].y + rects[i].height);
    if (rects) XFree(rects);
    return in;
  }
  void press_escape() {
    KeyCode escape = XKeysymToKeycode(dpy_, XK_Escape);
    XTestFakeKeyEvent(dpy_, escape, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, escape, False, CurrentTime);
    XFlush(dpy_);
  }
  bool menu_visible() {
    auto menu = app_->shell().window_state("panel-menu");
    return menu && menu->visible;
  }
  // Right-clicks the middle of the collapsed panel (returned) and waits for the menu and the
  // peek the hover opens behind it.
  void open_menu_over_peek(int& cx, int& cy) {
    ASSERT_TRUE(pump_until([&] { return frame().w == 48 && frame().h == 48; }, 5s)) << describe();
    cx = frame().x + 24, cy = frame().y + 24;
    ASSERT_TRUE(pump_until([&] { return takes_clicks_at(cx, cy); }, 5s)) << describe();
    pointer(cx, cy, 100ms);
    button(true, 3);
    button(false, 3);
    ASSERT_TRUE(pump_until([&] { return menu_visible(); }, 5s)) << "the panel menu did not open";
    ASSERT_TRUE(pump_until([&] { return frame().w == 268; }, 5s)) << "no peek behind the menu: " << describe();
    pump_for(500ms);
  }
  // Hovers the collapsed panel until the front end widens it to its peek.
  void widen() {
    pointer(324, 28);
    pointer(326, 28);
    ASSERT_TRUE(pump_until([&] { return frame().w == 268; }, 5s)) << describe();
    pump_for(300ms);
  }

  std::unique_ptr<WindowManager> wm_;
  Application* app_ = nullptr;
  GtkWindow* panel_ = nullptr;
  Display* dpy_ = nullptr;
};

TEST_F(PanelDrag, AWidenedPanelDroppedPastTheEdgeStaysOnTheScreen) {
  ASSERT_NO_FATAL_FAILURE(widen());
  Frame wide = frame();
  // Grab it near its right end and pull it far to the left, past the screen's edge.
  int gx = wide.x + wide.w - 20, gy = wide.y + 24;
  pointer(gx, gy, 100ms);
  button(true);
  for (int i = 1; i <= 4; ++i) pointer(gx - 3 * i, gy, 60ms);  // a few pixels inside: the drag starts
  for (int x = gx - 12; x >= 30; x -= 10) pointer(x, gy + 60);
  // On a busy machine the window manager's move may begin only after the last step; the
  // pointer is nudged on the spot until the panel follows it.
  int nudge = 0;
  ASSERT_TRUE(pump_until([&] {
    pointer(30 - (++nudge % 2), gy + 60);
    return frame().x < 0;
  }, 5s)) << "the drag did not take the panel past the edge: " << describe();
  button(false);
  pump_for(1500ms);  // the re-anchor after the last move
  Frame now = frame();
  EXPECT_GE(now.x, 0) << describe();
  EXPECT_LE(now.x + now.w, DisplayWidth(dpy_, DefaultScreen(dpy_))) << describe();
  EXPECT_GE(now.y, 0) << describe();
}

TEST_F(PanelDrag, AnAbortedDragDoesNotLeaveThePanelWidened) {
  ASSERT_NO_FATAL_FAILURE(widen());
  Frame wide = frame();
  int gx = wide.x + wide.w / 2, gy = wide.y + 24;
  pointer(gx, gy, 100ms);
  button(true);
  for (int i = 1; i <= 4; ++i) pointer(gx + 3 * i, gy, 60ms);  // a few pixels inside: the drag starts
  for (int i = 1; i <= 20; ++i) pointer(gx + 12 + i * 20, gy + i * 25);
  pump_for(200ms);
  // Escape aborts the window manager's move; the panel goes back, the pointer stays away.
  press_escape();
  pump_for(200ms);
  button(false);
  EXPECT_TRUE(pump_until([&] { return frame().w == 48 && frame().h == 48; }, 4s)) << describe();
}

TEST_F(PanelDrag, ADragLetGoAtOnceDoesNotLeaveThePanelWidened) {
  ASSERT_NO_FATAL_FAILURE(widen());
  Frame wide = frame();
  int gx = wide.x + wide.w / 2, gy = wide.y + 24;
  pointer(gx, gy, 100ms);
  // Pressed, pulled a few pixels (the page asks for the move) and let go at once, before
  // the request reaches the window manager.
  button(true);
  pointer(gx + 3, gy, 15ms);
  XTestFakeMotionEvent(dpy_, -1, gx + 7, gy, CurrentTime);
  XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
  XFlush(dpy_);
  pump_for(300ms);
  pointer(gx + 300, gy + 400);
  // The panel does not follow the pointer about, nor take the let-go for a click.
  EXPECT_TRUE(pump_until([&] { return frame().w == 48 && frame().h == 48; }, 4s)) << describe();
  EXPECT_EQ(frame().y, 4) << describe();
}

// The menu opened on the collapsed panel took the pointer's leave from the page: once the
// menu was closed, the peek that the hover had opened stayed for good.
TEST_F(PanelDrag, APeekOpenedBehindThePanelMenuClosesWhenThePointerLeaves) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    int cx = 0, cy = 0;
    ASSERT_NO_FATAL_FAILURE(open_menu_over_peek(cx, cy));
    // Closed as Escape or a chosen entry closes it.
    ASSERT_TRUE(app_->shell().hide_window("panel-menu"));
    pump_for(300ms);
    pointer(cx, 500);
    EXPECT_TRUE(pump_until([&] { return frame().w == 48 && frame().h == 48; }, 4s)) << describe();
    pump_for(500ms);
  }
}

// The pointer went from the peek into the menu and the menu was closed from its own page:
// no leave of the panel follows, so the one it is owed comes with the closing.
TEST_F(PanelDrag, APeekBehindTheMenuClosesWhenTheMenuClosesUnderThePointer) {
  int cx = 0, cy = 0;
  ASSERT_NO_FATAL_FAILURE(open_menu_over_peek(cx, cy));
  auto menu = app_->shell().window_state("panel-menu");
  ASSERT_TRUE(menu);
  pointer(static_cast<int>(menu->x + menu->width / 2), static_cast<int>(menu->y + menu->height - 10), 300ms);
  press_escape();
  ASSERT_TRUE(pump_until([&] { return !menu_visible(); }, 5s)) << "Escape did not close the menu";
  EXPECT_TRUE(pump_until([&] { return frame().w == 48 && frame().h == 48; }, 4s)) << describe();
}

}  // namespace
}  // namespace quillmoth
