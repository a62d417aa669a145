// Where the panel really is, each case on an X server of the test's own: a desktop that
// keeps windows under its top bar has the panel's place read back, taken without a fight
// and told in the settings' general section; a panel the desktop leaves off the screen is
// put back at its dock; and with two monitors on one screen (the right one without an
// output, which GDK does not list) a drag ends docked at an edge of the monitor the panel
// was dropped on.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "docked_app.h"
#include "own_xvfb.h"
#include "requirements.h"
#include "test_env.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "scripted_window_manager.h"
#include "split_screen.h"
#include "xtest_pointer.h"

namespace quillmoth {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;

struct PanelFrame {
  int x, y, w, h;
  bool operator==(const PanelFrame&) const = default;
};

std::string frame_text(const PanelFrame& f) {
  return std::to_string(f.x) + "," + std::to_string(f.y) + " " + std::to_string(f.w) + "x" + std::to_string(f.h);
}
void PrintTo(const PanelFrame& f, std::ostream* os) { *os << frame_text(f); }

class PanelPlacementCase : public ::testing::Test {
 protected:
  // A server of its own for the test program (one test a program): it outlives the test,
  // as the application, never destroyed, stays on it.
  static const std::string& own_server(const char* screen) {
    static auto* server = new testing::OwnXvfb(screen);
    return server->name();
  }
  void use_server(const char* screen) {
    const std::string& name = own_server(screen);
    QM_SKIP_UNLESS_AVAILABLE(display, !name.empty());
    ::setenv("DISPLAY", name.c_str(), 1);
  }
  void start_app(bool pinned) {
    ASSERT_NO_FATAL_FAILURE(testing::start_docked_app(app_, "screen", pinned));
    panel_ = app_->shell().native_window("main");
    page_ = app_->shell().native_webview("main");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(panel_)) && frame().w == 48; }, 10s))
        << frame_text(frame());
  }
  PanelFrame frame() {
    PanelFrame f{};
    gtk_window_get_position(panel_, &f.x, &f.y);
    gtk_window_get_size(panel_, &f.w, &f.h);
    return f;
  }
  std::string invoke(const std::string& command, const std::string& args = "{}") {
    return testing::run_js(page_, "try { return JSON.stringify(await window.__QUILLMOTH__.invoke('" + command +
                                      "', " + args + ")); } catch (e) { return 'ERR:' + e; }");
  }

  Application* app_ = nullptr;
  GtkWindow* panel_ = nullptr;
  WebKitWebView* page_ = nullptr;
};

class PanelPlacedByTheDesktop : public PanelPlacementCase {
 protected:
  void start(bool pinned, testing::ScriptedWindowManager::Rule rule, int frame_extents = 0) {
    ASSERT_NO_FATAL_FAILURE(use_server("1440x900x24"));
    if (IsSkipped()) return;
    QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
    wm_ = std::make_unique<testing::ScriptedWindowManager>(::getenv("DISPLAY"), std::move(rule), frame_extents);
    ASSERT_TRUE(wm_->running());
    ASSERT_NO_FATAL_FAILURE(start_app(pinned));
  }
  std::unique_ptr<testing::ScriptedWindowManager> wm_;
};

// GNOME keeps windows below its top bar: the pinned panel asked for at 696,0 stays at
// 696,32. The app takes that place, tells it, and does not keep asking for the other.
TEST_F(PanelPlacedByTheDesktop, APlaceTheDesktopInsistsOnIsReadBackAndToldInTheSettings) {
  ASSERT_NO_FATAL_FAILURE(start(/*pinned=*/true, [](testing::WindowGeometry asked) {
    asked.y = std::max(asked.y, 32);
    return asked;
  }));
  if (IsSkipped()) return;
  ASSERT_TRUE(pump_until([&] { return frame() == (PanelFrame{696, 32, 48, 48}); }, 5s)) << frame_text(frame());
  const std::string note = "此桌面把面板放在了 696,32（请求的是 696,0），面板以桌面给出的位置为准";
  std::string placement;
  EXPECT_TRUE(pump_until([&] {
    placement = invoke("panel_placement");
    return placement.find(note) != std::string::npos;
  }, 5s)) << placement;
  const int asked = wm_->requests();
  pump_for(1500ms);
  EXPECT_LE(wm_->requests() - asked, 1) << "the panel keeps asking for a place the desktop does not give";
  EXPECT_EQ(frame(), (PanelFrame{696, 32, 48, 48})) << frame_text(frame());
}

// weston frames every X11 window, the undecorated panel too, with a 32-pixel shadow margin
// it announces as the window's frame extents, while the panel itself sits where it asked:
// that is no other place, and nothing is told or asked again.
TEST_F(PanelPlacedByTheDesktop, AFrameTheDesktopPutsAroundThePanelIsNotTakenForItsPlace) {
  ASSERT_NO_FATAL_FAILURE(start(/*pinned=*/true, [](testing::WindowGeometry asked) { return asked; }, 32));
  if (IsSkipped()) return;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  const Window xid = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(panel_)));
  auto on_screen = [&] {
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(dpy, xid, DefaultRootWindow(dpy), 0, 0, &x, &y, &child);
    return std::to_string(x) + "," + std::to_string(y);
  };
  ASSERT_TRUE(pump_until([&] { return on_screen() == "696,0"; }, 5s)) << on_screen();
  const int asked = wm_->requests();
  pump_for(2500ms);  // every read-back of the place
  EXPECT_EQ(on_screen(), "696,0");
  EXPECT_LE(wm_->requests() - asked, 1) << "the panel asked again for the place it has";
  const std::string placement = invoke("panel_placement");
  EXPECT_EQ(placement.find("此桌面把面板放在了"), std::string::npos) << placement;
}

// KDE once left the panel at -48,480 after it was placed: it is put back where it was
// asked to be, not docked at the left edge nearest that place.
TEST_F(PanelPlacedByTheDesktop, APanelTheDesktopLeavesOffTheScreenIsPutBackAtItsPlace) {
  auto off_once = std::make_shared<std::atomic<bool>>(false);
  ASSERT_NO_FATAL_FAILURE(start(/*pinned=*/false, [off_once](testing::WindowGeometry asked) {
    if (off_once->exchange(false)) asked.x = -48, asked.y = 480;
    return asked;
  }));
  if (IsSkipped()) return;
  ASSERT_TRUE(pump_until([&] { return frame() == (PanelFrame{300, 4, 48, 48}); }, 5s)) << frame_text(frame());
  pump_for(1s);  // the front end's first reads
  off_once->store(true);
  ASSERT_EQ(invoke("move_panel", "{\"x\": 500, \"y\": 4}"), "null");
  EXPECT_TRUE(pump_until([&] { return frame() == (PanelFrame{500, 4, 48, 48}); }, 5s)) << frame_text(frame());
  pump_for(1s);
  EXPECT_EQ(frame(), (PanelFrame{500, 4, 48, 48})) << frame_text(frame());
  EXPECT_FALSE(off_once->load()) << "the desktop was never asked";
}

// Two monitors side by side on a 2880 x 900 screen, as "xrandr --setmonitor" makes them:
// the left one holds the screen's output, the right one none.
class PanelOnTwoMonitors : public PanelPlacementCase {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_server("2880x900x24"));
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(testing::split_screen_in_two(1440, 900));
    QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
    dpy_ = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    wm_ = std::make_unique<testing::WindowManager>();
    QM_SKIP_UNLESS_AVAILABLE(window_manager, wm_->running());
    ASSERT_NO_FATAL_FAILURE(start_app(/*pinned=*/false));
    ASSERT_TRUE(pump_until([&] { return frame() == (PanelFrame{300, 4, 48, 48}); }, 5s)) << frame_text(frame());
    pump_for(1s);  // the front end's first reads
  }
  void pointer(int x, int y, std::chrono::milliseconds settle = 15ms) { testing::fake_pointer_to(dpy_, x, y, settle); }
  // Presses the orb's middle, glides it to (x, y) and lets go there.
  void drag_orb_to(int x, int y) {
    const PanelFrame rest = frame();
    const int gx = rest.x + 24, gy = rest.y + 24;
    pointer(gx - 2, gy, 0ms);
    pointer(gx, gy, 0ms);
    testing::fake_button(dpy_, true, 1, 30ms);
    for (int k = 1; k <= 4; ++k) pointer(gx + (x - gx) * k / 100, gy + (y - gy) * k / 100, 40ms);
    for (int k = 1; k <= 12; ++k) pointer(gx + (x - gx) * k / 12, gy + (y - gy) * k / 12, 20ms);
    // The window manager's move may begin after the last step on a busy machine.
    int nudge = 0;
    const bool followed = pump_until([&] {
      pointer(x + (++nudge % 2), y, 20ms);
      const PanelFrame f = frame();
      return std::abs(f.x + f.w / 2 - x) < 150 && std::abs(f.y + f.h / 2 - y) < 150;
    }, 5s);
    testing::fake_button(dpy_, false, 1, 30ms);
    ASSERT_TRUE(followed) << "the orb did not follow the pointer to " << x << "," << y << ": " << frame_text(frame());
    pointer(x + 2, y);
    pointer(x, 880);  // away from the orb, on the same monitor
  }

  Display* dpy_ = nullptr;
  std::unique_ptr<testing::WindowManager> wm_;
};

TEST_F(PanelOnTwoMonitors, AnOrbDroppedOnAMonitorDocksAtTheNearestEdgeOfThatMonitor) {
  if (IsSkipped()) return;
  struct Drop {
    const char* where;
    int x, y;         // where the orb's middle is let go
    int dock_x = -1;  // the docked corner's x, or -1: anywhere along the top
    int dock_y = -1;  // its y, or -1: anywhere along the side
  };
  const Drop drops[] = {
      {"near the right monitor's right edge", 2880 - 70, 450, 2880 - 52, -1},
      {"near the right monitor's top", 1440 + 400, 90, -1, 4},
      {"near the right monitor's left edge", 1440 + 70, 600, 1440 + 4, -1},
      {"near the left monitor's right edge", 1440 - 70, 300, 1440 - 52, -1},
  };
  for (const Drop& to : drops) {
    SCOPED_TRACE(to.where);
    ASSERT_NO_FATAL_FAILURE(drag_orb_to(to.x, to.y));
    auto docked = [&] {
      const PanelFrame f = frame();
      if (f.w != 48 || f.h != 48) return false;
      if (to.dock_x >= 0) return f.x == to.dock_x && std::abs(f.y + 24 - to.y) < 150;
      return f.y == to.dock_y && std::abs(f.x + 24 - to.x) < 150;
    };
    ASSERT_TRUE(pump_until(docked, 5s)) << "not docked there: " << frame_text(frame());
    pump_for(800ms);  // the re-anchor and the read-back after the last move leave it there
    ASSERT_TRUE(pump_until(docked, 3s)) << "moved after docking: " << frame_text(frame());
  }
}

}  // namespace
}  // namespace quillmoth
