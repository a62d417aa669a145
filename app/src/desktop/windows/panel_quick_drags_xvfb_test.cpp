// Quick drags of the unpinned orb across two monitors under xfwm4 and openbox, on an X
// server whose two monitors each have an output (as two real screens do, so that the window
// managers know them both): every drop, of the orb or of the peek a hover opened, ends
// docked at the nearest edge of the monitor under the pointer at the release, the orb
// beside the pointer, drops just inside the other monitor's near edge included. The window
// manager holds a peek where it was pressed, at its end, not at its middle, and goes on
// holding it there whatever the panel does meanwhile.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "docked_app.h"
#include "own_xvnc.h"
#include "requirements.h"
#include "test_env.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "xfwm4_session.h"
#include "x_window_frame.h"
#include "xtest_pointer.h"

namespace quillmoth {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;

using OrbFrame = testing::XFrame;
using testing::frame_text;

constexpr int kMonitorWidth = 1440, kScreenWidth = 2 * kMonitorWidth, kScreenHeight = 900;
constexpr int kPeekWidth = 268;

enum class Manager { xfwm4, openbox };

class QuickDragsOnTwoMonitors : public ::testing::TestWithParam<Manager> {
 protected:
  // A server of its own for the test program (one test a program): it outlives the test,
  // as the application, never destroyed, stays on it.
  static const std::string& own_server() {
    static auto* server = new testing::OwnXvnc(
        kScreenWidth, kScreenHeight, {{0, 0, kMonitorWidth, kScreenHeight}, {kMonitorWidth, 0, kMonitorWidth, kScreenHeight}});
    return server->name();
  }
  void SetUp() override {
    const std::string& name = own_server();
    QM_SKIP_UNLESS_AVAILABLE(multi_output_server, !name.empty());
    ::setenv("DISPLAY", name.c_str(), 1);
    QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
    ASSERT_EQ(gdk_display_get_n_monitors(gdk_display_get_default()), 2) << "GDK does not list both monitors";
    dpy_ = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    if (GetParam() == Manager::openbox) {
      openbox_ = std::make_unique<testing::WindowManager>();
      QM_SKIP_UNLESS_AVAILABLE(window_manager, openbox_->running());
    } else {
      xfwm4_ = std::make_unique<testing::Xfwm4Session>();
      QM_SKIP_UNLESS_AVAILABLE(xfwm4, xfwm4_->running());
    }
    // The left monitor's output, the first the server made.
    ASSERT_NO_FATAL_FAILURE(testing::start_docked_app(app_, "VNC-0", /*pinned=*/false));
    panel_ = app_->shell().native_window("main");
    view_ = app_->shell().native_webview("main");
    ASSERT_TRUE(pump_until([&] {
      const OrbFrame f = frame();
      return gtk_widget_get_mapped(GTK_WIDGET(panel_)) && f.x == 300 && f.y == 4 && f.w == 48;
    }, 10s)) << frame_text(frame());
    pump_for(1s);  // the front end's first reads
  }

  OrbFrame frame() { return testing::gtk_frame_of(panel_); }
  void pointer(int x, int y, std::chrono::milliseconds settle = 15ms) { testing::fake_pointer_to(dpy_, x, y, settle); }

  std::unique_ptr<testing::WindowManager> openbox_;
  std::unique_ptr<testing::Xfwm4Session> xfwm4_;
  Application* app_ = nullptr;
  GtkWindow* panel_ = nullptr;
  WebKitWebView* view_ = nullptr;
  Display* dpy_ = nullptr;
};

TEST_P(QuickDragsOnTwoMonitors, EveryDropDocksAtTheNearestEdgeOfTheMonitorUnderThePointer) {
  if (IsSkipped()) return;
  enum class Edge { top, left, right };
  struct Drop {
    const char* where;
    bool peek;  // hovered until the peek opened, then pressed where the orb was
    int x, y;   // where the pointer lets go
    Edge edge;
    int monitor;  // 0 left, 1 right
    // The panel is closed to the orb halfway through the drag, as a peek's own timer would
    // close it: the window manager goes on holding it from the corner the peek had.
    bool closes_midway = false;
  };
  const Drop drops[] = {
      {"just inside the right monitor's left edge", false, kMonitorWidth + 60, 600, Edge::left, 1},
      {"near the right monitor's right edge, from a peek", true, kScreenWidth - 70, 300, Edge::right, 1},
      {"just inside the right monitor's left edge, from a peek opening leftwards", true, kMonitorWidth + 50, 450,
       Edge::left, 1},
      {"near the right monitor's top, from a peek opening rightwards", true, kMonitorWidth + 500, 80, Edge::top, 1},
      {"near the left monitor's right edge", false, kMonitorWidth - 60, 450, Edge::right, 0},
      {"near the left monitor's left edge, from a peek", true, 80, 700, Edge::left, 0},
      {"just inside the right monitor's left edge, from a peek on the left monitor", true, kMonitorWidth + 40, 250,
       Edge::left, 1},
      {"just inside the left monitor's right edge, from a peek opening rightwards", true, kMonitorWidth - 50, 500,
       Edge::right, 0},
      {"just inside the right monitor's left edge, from a peek opening leftwards on the left monitor", true,
       kMonitorWidth + 60, 450, Edge::left, 1},
      {"back just inside the left monitor's right edge, from a peek", true, kMonitorWidth - 50, 300, Edge::right, 0},
      {"just inside the right monitor's left edge, from a peek closed under the drag", true, kMonitorWidth + 60, 600,
       Edge::left, 1, true},
      {"just inside the left monitor's right edge, from a peek closed under the drag", true, kMonitorWidth - 60, 400,
       Edge::right, 0, true},
  };
  // The orb is docked 4 px inside its edge; along the edge it stays beside the pointer.
  constexpr int kBeside = 40;
  for (const Drop& to : drops) {
    SCOPED_TRACE(to.where);
    const OrbFrame rest = frame();
    ASSERT_EQ(rest.w, 48) << frame_text(rest);
    const int gx = rest.x + 24, gy = rest.y + 24;
    pointer(gx - 2, gy, 0ms);
    pointer(gx, gy, 0ms);
    if (to.peek) {
      // Open all the way: a press while it still opens is another case.
      ASSERT_TRUE(pump_until([&] { return frame().w == kPeekWidth; }, 5s)) << "no peek: " << frame_text(frame());
      pump_for(200ms);
    }
    testing::fake_button(dpy_, true, 1, 30ms);
    // Ten moves 50 ms apart, as a quick hand makes them.
    for (int k = 1; k <= 10; ++k) {
      pointer(gx + (to.x - gx) * k / 10, gy + (to.y - gy) * k / 10, 50ms);
      if (to.closes_midway && k == 5)
        testing::run_js(view_, "await window.__QUILLMOTH__.invoke('resize_panel_frame', {width: 48, height: 48, pinned: false})");
    }
    testing::fake_button(dpy_, false, 1, 30ms);
    pointer(to.x + 2, to.y);
    const int left = to.monitor * kMonitorWidth, right = left + kMonitorWidth;
    auto docked = [&] {
      const OrbFrame f = frame();
      if (f.w != 48 || f.h != 48) return false;
      switch (to.edge) {
        case Edge::top: return f.y == 4 && std::abs(f.x + 24 - to.x) < kBeside;
        case Edge::left: return f.x == left + 4 && std::abs(f.y + 24 - to.y) < kBeside;
        case Edge::right: return f.x == right - 52 && std::abs(f.y + 24 - to.y) < kBeside;
      }
      return false;
    };
    ASSERT_TRUE(pump_until(docked, 5s)) << "not docked there: " << frame_text(frame());
    // Away from the orb on the same monitor; the re-anchor and the read-back after the last
    // move leave it where it is.
    pointer(left + kMonitorWidth / 2, 880);
    pump_for(1s);
    ASSERT_TRUE(pump_until(docked, 3s)) << "moved after docking: " << frame_text(frame());
  }
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, QuickDragsOnTwoMonitors, ::testing::Values(Manager::xfwm4, Manager::openbox),
                         [](const ::testing::TestParamInfo<Manager>& i) {
                           return std::string(i.param == Manager::openbox ? "Openbox" : "Xfwm4");
                         });

}  // namespace
}  // namespace quillmoth
