// The panel in the real application under two window managers that stack and focus
// differently, openbox and xfwm4: the panel menu stays open while the pointer glides into
// it (xfwm4 focuses a raised window, and the menu closes when it loses the focus), a
// peek closes once the pointer has gone, whatever order the page saw its crossings in,
// every drag moves the panel and docks it, hovering never moves it, and the windows it
// opens are centred in its screen's work area.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "docked_app.h"
#include "requirements.h"
#include "test_env.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include "xfwm4_session.h"
#include "x_window_frame.h"
#include "xtest_pointer.h"

namespace quillmoth {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;

enum class Manager { openbox, xfwm4 };

using OrbFrame = testing::XFrame;
using testing::frame_text;

class PanelUnderWindowManagers : public ::testing::TestWithParam<Manager> {
 protected:
  void start(bool pinned) {
    QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
    QM_SKIP_UNLESS_AVAILABLE(x11_display, GDK_IS_X11_DISPLAY(gdk_display_get_default()));
    dpy_ = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    if (GetParam() == Manager::openbox) {
      openbox_ = std::make_unique<testing::WindowManager>();
      QM_SKIP_UNLESS_AVAILABLE(window_manager, openbox_->running());
    } else {
      xfwm4_ = std::make_unique<testing::Xfwm4Session>();
      QM_SKIP_UNLESS_AVAILABLE(xfwm4, xfwm4_->running());
    }
    ASSERT_NO_FATAL_FAILURE(testing::start_docked_app(app_, "screen", pinned));
    panel_ = app_->shell().native_window("main");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(panel_)) && frame().w == 48; }, 10s))
        << frame_text(frame());
    pump_for(1s);  // the front end's first reads
  }

  OrbFrame frame() { return testing::gtk_frame_of(panel_); }
  bool collapsed() {
    OrbFrame f = frame();
    return f.w == 48 && f.h == 48;
  }
  void pointer(int x, int y, std::chrono::milliseconds settle = 15ms) { testing::fake_pointer_to(dpy_, x, y, settle); }
  void button(bool down, unsigned int which = 1) { testing::fake_button(dpy_, down, which, 30ms); }
  // Presses the orb's middle (gx, gy) as the pointer arrives there (a hover long enough for
  // the peek is another case) and glides to (tx, ty) with the button held. The window
  // manager's move may begin after the last step on a busy machine, so the pointer is nudged
  // on the spot until the panel is there: false when it never came.
  // Near the pointer: a drag begun on a peek that is then cut back to the orb keeps the
  // window manager's hold on the peek's middle.
  static constexpr int kNear = 150;
  bool press_and_glide(int gx, int gy, int tx, int ty) {
    pointer(gx - 2, gy, 0ms);
    pointer(gx, gy, 0ms);
    button(true);
    for (int k = 1; k <= 4; ++k) pointer(gx + (tx - gx) * k / 100, gy + (ty - gy) * k / 100, 40ms);
    for (int k = 1; k <= 12; ++k) pointer(gx + (tx - gx) * k / 12, gy + (ty - gy) * k / 12, 20ms);
    int nudge = 0;
    return pump_until([&] {
      pointer(tx + (++nudge % 2), ty, 20ms);
      const OrbFrame f = frame();
      return std::abs(f.x + f.w / 2 - tx) < kNear && std::abs(f.y + f.h / 2 - ty) < kNear;
    }, 5s);
  }
  std::optional<platform::WindowState> menu() {
    auto m = app_->shell().window_state("panel-menu");
    if (!m || !m->visible) return std::nullopt;
    return *m;
  }
  Window active_window() {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* value = nullptr;
    XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), XInternAtom(dpy_, "_NET_ACTIVE_WINDOW", False), 0, 1, False,
                       XA_WINDOW, &type, &format, &count, &rest, &value);
    Window w = value && count == 1 ? *reinterpret_cast<Window*>(value) : 0;
    if (value) XFree(value);
    return w;
  }
  // Where the screen shows the window: its frame's (the top-level window holding it)
  // corner, as "x,y"; none while it is not viewable.
  std::optional<std::string> on_screen_at(Window w) {
    if (!w) return std::nullopt;
    XWindowAttributes a{};
    XSync(dpy_, False);
    if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) return std::nullopt;
    for (;;) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (!XQueryTree(dpy_, w, &root, &parent, &children, &count)) return std::nullopt;
      if (children) XFree(children);
      if (parent == root || !parent) break;
      w = parent;
    }
    if (!XGetWindowAttributes(dpy_, w, &a)) return std::nullopt;
    return std::to_string(a.x) + "," + std::to_string(a.y);
  }
  Window xid(const char* label) {
    GtkWindow* w = app_->shell().native_window(label);
    GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    return gw ? GDK_WINDOW_XID(gw) : 0;
  }

  std::unique_ptr<testing::WindowManager> openbox_;
  std::unique_ptr<testing::Xfwm4Session> xfwm4_;
  Application* app_ = nullptr;
  GtkWindow* panel_ = nullptr;
  Display* dpy_ = nullptr;
};

// The pinned panel's peek collapses behind the menu once the pointer has left for it; that
// layout used to raise the panel, which xfwm4 answers with the focus.
TEST_P(PanelUnderWindowManagers, TheMenuStaysOpenWhileThePointerGlidesIntoItAndClosesOnEscape) {
  ASSERT_NO_FATAL_FAILURE(start(/*pinned=*/true));
  if (IsSkipped()) return;
  OrbFrame f = frame();
  const int cx = f.x + 24, cy = f.y + 24;
  pointer(cx - 2, cy);
  pointer(cx, cy);
  ASSERT_TRUE(pump_until([&] { return frame().w > 48; }, 5s)) << "no peek: " << frame_text(frame());
  pump_for(300ms);
  f = frame();
  pointer(f.x + f.w / 2, f.y + 24, 50ms);
  button(true, 3);
  button(false, 3);
  ASSERT_TRUE(pump_until([&] { return menu().has_value(); }, 5s)) << "the panel menu did not open";
  ASSERT_TRUE(pump_until([&] { return active_window() == xid("panel-menu"); }, 5s)) << "the menu was not focused";
  pump_for(300ms);

  // At a normal speed from the peek to the middle of the menu, then resting there while the
  // peek closes behind it.
  auto m = *menu();
  const int from_x = f.x + f.w / 2, from_y = f.y + 24;
  const int to_x = static_cast<int>(m.x + m.width / 2), to_y = static_cast<int>(m.y + m.height / 2);
  for (int i = 1; i <= 20; ++i) pointer(from_x + (to_x - from_x) * i / 20, from_y + (to_y - from_y) * i / 20, 20ms);
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(menu().has_value()) << "the menu closed under the pointer; panel " << frame_text(frame());
    pump_for(50ms);
  }
  EXPECT_EQ(active_window(), xid("panel-menu"));
  EXPECT_TRUE(collapsed()) << "the peek behind the menu did not close: " << frame_text(frame());

  KeyCode escape = XKeysymToKeycode(dpy_, XK_Escape);
  XTestFakeKeyEvent(dpy_, escape, True, CurrentTime);
  XTestFakeKeyEvent(dpy_, escape, False, CurrentTime);
  XFlush(dpy_);
  EXPECT_TRUE(pump_until([&] { return !menu().has_value(); }, 5s)) << "Escape did not close the menu";
}

// On a busy machine the page's enter and leave may come in any order: a late enter after
// an instant jump of the pointer away kept the peek open. The window system's settled word
// closes it.
TEST_P(PanelUnderWindowManagers, APeekClosesAfterAJumpAwayThoughALateEnterReachedThePage) {
  ASSERT_NO_FATAL_FAILURE(start(/*pinned=*/false));
  if (IsSkipped()) return;
  WebKitWebView* page = app_->shell().native_webview("main");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const OrbFrame rest = frame();
    pointer(rest.x + 20, rest.y + 20);
    pointer(rest.x + 24, rest.y + 24);
    ASSERT_TRUE(pump_until([&] { return frame().w > 48; }, 5s)) << "no peek: " << frame_text(frame());
    pump_for(200ms);
    pointer(rest.x + 24, 600, 0ms);
    testing::run_js(page, "document.querySelector('.panel-frame').dispatchEvent(new MouseEvent('mouseenter')); return 'ok'");
    EXPECT_TRUE(pump_until([&] { return collapsed(); }, 5s)) << "the peek stayed: " << frame_text(frame());
    pump_for(300ms);
  }
}

// Under xfwm4 every second drag of the orb used to stay put: the page never got the release
// of the press it handed to the window manager, so its next press made no drag. Each drag
// here goes somewhere else, near another edge, and must end with the orb docked there.
TEST_P(PanelUnderWindowManagers, EveryDragOfTheUnpinnedPanelMovesItAndEndsDockedAtAnEdge) {
  ASSERT_NO_FATAL_FAILURE(start(/*pinned=*/false));
  if (IsSkipped()) return;
  const int sw = DisplayWidth(dpy_, DefaultScreen(dpy_)), sh = DisplayHeight(dpy_, DefaultScreen(dpy_));
  enum class Edge { top, left, right };
  struct Drop {
    int x, y;  // where the orb's middle is let go
    Edge edge;
  };
  const Drop drops[] = {
      {sw / 2, 90, Edge::top},       {70, sh / 2, Edge::left},          {sw - 70, sh / 3, Edge::right},
      {sw / 4, 110, Edge::top},      {90, sh * 2 / 3, Edge::left},      {sw - 90, sh * 2 / 3, Edge::right},
      {sw * 3 / 4, 70, Edge::top},
  };
  // Twenty under xfwm4, where half of them failed; one round of the drops under openbox.
  const int count = GetParam() == Manager::xfwm4 ? 20 : static_cast<int>(std::size(drops));
  for (int i = 0; i < count; ++i) {
    SCOPED_TRACE("drag " + std::to_string(i + 1));
    const Drop& to = drops[i % std::size(drops)];
    const OrbFrame rest = frame();
    ASSERT_TRUE(collapsed()) << frame_text(rest);
    const bool followed = press_and_glide(rest.x + 24, rest.y + 24, to.x, to.y);
    button(false);
    ASSERT_TRUE(followed) << "the orb did not follow the pointer to " << to.x << "," << to.y << ": "
                          << frame_text(frame());
    // A twitch on the spot, which tells the page the drag is over, and on, away from the orb.
    pointer(to.x + 2, to.y);
    pointer(sw / 2, DisplayHeight(dpy_, DefaultScreen(dpy_)) / 2);
    auto docked = [&] {
      const OrbFrame f = frame();
      if (f.w != 48 || f.h != 48) return false;
      switch (to.edge) {
        case Edge::top: return f.y == 4 && std::abs(f.x + 24 - to.x) < kNear;
        case Edge::left: return f.x == 4 && std::abs(f.y + 24 - to.y) < kNear;
        case Edge::right: return f.x == sw - 52 && std::abs(f.y + 24 - to.y) < kNear;
      }
      return false;
    };
    ASSERT_TRUE(pump_until(docked, 5s)) << "not docked at the edge: " << frame_text(frame());
    // A re-anchor after the last move must leave it there (a peek the pointer's passing
    // opened may come and go).
    pump_for(500ms);
    ASSERT_TRUE(pump_until(docked, 5s)) << "moved after docking: " << frame_text(frame());
  }
}

// A pinned panel dragged away and let go goes back to its place at the top centre every
// time: it stayed where it was dropped 2 times in 16, once as an open peek.
TEST_P(PanelUnderWindowManagers, EveryDragOfThePinnedPanelEndsBackAtItsPlace) {
  ASSERT_NO_FATAL_FAILURE(start(/*pinned=*/true));
  if (IsSkipped()) return;
  const int sw = DisplayWidth(dpy_, DefaultScreen(dpy_)), sh = DisplayHeight(dpy_, DefaultScreen(dpy_));
  const OrbFrame home = frame();
  ASSERT_EQ(home, (OrbFrame{(sw - 48) / 2, 0, 48, 48})) << frame_text(home);
  struct Drop {
    int x, y;
    bool pause;  // held still for a while before the button is let go
  };
  const Drop drops[] = {{sw / 4, sh / 2, false}, {sw * 3 / 4, 200, true}, {120, 90, false}, {sw - 200, sh - 150, true}};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE("drag " + std::to_string(i + 1));
    const Drop& to = drops[i % std::size(drops)];
    ASSERT_TRUE(pump_until([&] { return frame() == home; }, 5s)) << frame_text(frame());
    const bool followed = press_and_glide(home.x + 24, home.y + 24, to.x, to.y);
    if (to.pause) pump_for(800ms);  // longer than the re-anchor waits after the last move
    button(false);
    ASSERT_TRUE(followed) << "the panel did not follow the pointer to " << to.x << "," << to.y << ": "
                          << frame_text(frame());
    pointer(sw / 2, sh / 2);
    EXPECT_TRUE(pump_until([&] { return frame() == home; }, 5s)) << "not back at its place: " << frame_text(frame());
    pump_for(500ms);
    EXPECT_EQ(frame(), home) << "moved away again: " << frame_text(frame());
  }
}

// The collapsed orb crept along its edge after each hover: the widening and the shrinking
// were placed from a size the window manager had yet to apply.
TEST_P(PanelUnderWindowManagers, HoveringInAndOutNeverMovesTheCollapsedOrb) {
  ASSERT_NO_FATAL_FAILURE(start(/*pinned=*/false));
  if (IsSkipped()) return;
  const OrbFrame rest = frame();
  ASSERT_TRUE(collapsed()) << frame_text(rest);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE("glide " + std::to_string(i + 1));
    for (int k = 0; k <= 10; ++k) pointer(rest.x + 24 - 100 + k * 10, rest.y + 200 - k * 18, 15ms);
    ASSERT_TRUE(pump_until([&] { return frame().w > 48; }, 5s)) << "no peek: " << frame_text(frame());
    pump_for(300ms);
    // Out along the peek, then away.
    for (int k = 1; k <= 10; ++k) pointer(rest.x + 24 + k * 12, rest.y + 24 + k * 30, 15ms);
    ASSERT_TRUE(pump_until([&] { return collapsed(); }, 5s)) << "the peek stayed: " << frame_text(frame());
    pump_for(600ms);  // the re-anchor after the last move
    EXPECT_EQ(frame(), rest) << frame_text(frame()) << " instead of " << frame_text(rest);
  }
}

// The settings and sign-in windows open in the middle of the work area of the panel's
// screen, their frames included: xfwm4 put the settings window partly below a 900 px
// screen and the sign-in window in a corner. A dock along the top takes its strip off the
// work area. They show there from the start: placed before their frame was known and
// moved once framed, they jumped by half the frame just after they appeared.
TEST_P(PanelUnderWindowManagers, TheSettingsAndSignInWindowsOpenCentredInTheWorkArea) {
  ASSERT_NO_FATAL_FAILURE(start(/*pinned=*/false));
  if (IsSkipped()) return;
  const int sw = DisplayWidth(dpy_, DefaultScreen(dpy_));
  Window dock = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, sw, 40, 0, 0, 0);
  const Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False);
  const Atom dock_type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DOCK", False);
  XChangeProperty(dpy_, dock, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&dock_type), 1);
  const long strut[12] = {0, 0, 40, 0, 0, 0, 0, 0, 0, sw - 1, 0, 0};
  XChangeProperty(dpy_, dock, XInternAtom(dpy_, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 12);
  XChangeProperty(dpy_, dock, XInternAtom(dpy_, "_NET_WM_STRUT", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(strut), 4);
  XMapWindow(dpy_, dock);
  XFlush(dpy_);
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_display_get_default(),
                                                          gtk_widget_get_window(GTK_WIDGET(panel_)));
  ASSERT_NE(monitor, nullptr);
  GdkRectangle area{};
  ASSERT_TRUE(pump_until([&] {
    gdk_monitor_get_workarea(monitor, &area);
    return area.y == 40;
  }, 5s)) << "the dock's strip did not leave the work area: top " << area.y;

  WebKitWebView* page = app_->shell().native_webview("main");
  for (const char* label : {"settings", "login"}) {
    SCOPED_TRACE(label);
    const std::string command = std::string(label) == "login" ? "open_login" : "open_settings";
    ASSERT_EQ(testing::run_js(page, "try { await window.__QUILLMOTH__.invoke('" + command +
                                        "', {}); return 'ok'; } catch (e) { return 'ERR:' + e; }"),
              "ok");
    GdkRectangle frame_rect{};
    auto placed = [&] {
      GtkWindow* w = app_->shell().native_window(label);
      if (!w || !gtk_widget_get_mapped(GTK_WIDGET(w))) return false;
      gdk_window_get_frame_extents(gtk_widget_get_window(GTK_WIDGET(w)), &frame_rect);
      return true;
    };
    ASSERT_TRUE(pump_until([&] { return on_screen_at(xid(label)).has_value(); }, 10s)) << "the window did not open";
    // Where the screen shows it over its first second: in one place, where it ends.
    std::vector<std::string> places;
    for (auto end = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < end; pump_for(5ms))
      if (auto at = on_screen_at(xid(label)); at && (places.empty() || places.back() != *at)) places.push_back(*at);
    ASSERT_TRUE(placed());
    const std::string where = std::to_string(frame_rect.x) + "," + std::to_string(frame_rect.y) + " " +
                              std::to_string(frame_rect.width) + "x" + std::to_string(frame_rect.height) +
                              " in the work area " + std::to_string(area.x) + "," + std::to_string(area.y) + " " +
                              std::to_string(area.width) + "x" + std::to_string(area.height);
    EXPECT_GE(frame_rect.x, area.x) << where;
    EXPECT_GE(frame_rect.y, area.y) << where;
    EXPECT_LE(frame_rect.x + frame_rect.width, area.x + area.width) << where;
    EXPECT_LE(frame_rect.y + frame_rect.height, area.y + area.height) << where;
    EXPECT_NEAR(frame_rect.x + frame_rect.width / 2.0, area.x + area.width / 2.0, 2) << where;
    EXPECT_NEAR(frame_rect.y + frame_rect.height / 2.0, area.y + area.height / 2.0, 2) << where;
    EXPECT_EQ(places.size(), 1u) << "it moved after it appeared: " << ::testing::PrintToString(places);
  }
  XDestroyWindow(dpy_, dock);
  XFlush(dpy_);
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, PanelUnderWindowManagers, ::testing::Values(Manager::openbox, Manager::xfwm4),
                         [](const ::testing::TestParamInfo<Manager>& i) {
                           return std::string(i.param == Manager::openbox ? "Openbox" : "Xfwm4");
                         });

}  // namespace
}  // namespace quillmoth
