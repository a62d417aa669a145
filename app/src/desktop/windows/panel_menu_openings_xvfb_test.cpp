// The panel menu in the real application under openbox and xfwm4, opened and closed again
// and again as a user does: a right click on the orb as the pointer arrives maps the menu
// soon after the click, from the first time on (its page was built ahead), the menu takes
// the focus, Escape closes it every time, and the next right click opens it again. Every
// second Escape used to go unseen (the page got its release only), and the right click
// after it closed the still open menu instead of opening it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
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
#include "xtest_pointer.h"

namespace quillmoth {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;

enum class MenuManager { openbox, xfwm4 };

// Generous for two busy cores; the bench (bench/panel_menu_bench.sh) gives the real figure.
constexpr auto kMappedWithin = 400ms;
constexpr int kOpenings = 10;

class PanelMenuOpenings : public ::testing::TestWithParam<MenuManager> {
 protected:
  void SetUp() override {
    QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
    QM_SKIP_UNLESS_AVAILABLE(x11_display, GDK_IS_X11_DISPLAY(gdk_display_get_default()));
    dpy_ = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    if (GetParam() == MenuManager::openbox) {
      openbox_ = std::make_unique<testing::WindowManager>();
      QM_SKIP_UNLESS_AVAILABLE(window_manager, openbox_->running());
    } else {
      xfwm4_ = std::make_unique<testing::Xfwm4Session>();
      QM_SKIP_UNLESS_AVAILABLE(xfwm4, xfwm4_->running());
    }
    ASSERT_NO_FATAL_FAILURE(testing::start_docked_app(app_));
    panel_ = app_->shell().native_window("main");
    ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(panel_)); }, 10s));
  }

  ::Window xid(const char* label) {
    GtkWindow* w = app_->shell().native_window(label);
    GdkWindow* gw = w ? gtk_widget_get_window(GTK_WIDGET(w)) : nullptr;
    return gw ? GDK_WINDOW_XID(gw) : 0;
  }
  // What the X server says, not what GTK asked for: the menu is on the screen.
  bool menu_viewable() {
    const ::Window w = xid("panel-menu");
    XWindowAttributes a{};
    XSync(dpy_, False);
    return w && XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }
  bool menu_focused() {
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    GdkWindow* gw = gdk_x11_window_lookup_for_display(gdk_display_get_default(), focus);
    GtkWindow* menu = app_->shell().native_window("panel-menu");
    return menu && gw && gdk_window_get_toplevel(gw) == gtk_widget_get_window(GTK_WIDGET(menu));
  }
  void key(KeySym sym) {
    const KeyCode code = XKeysymToKeycode(dpy_, sym);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    XFlush(dpy_);
  }

  std::unique_ptr<testing::WindowManager> openbox_;
  std::unique_ptr<testing::Xfwm4Session> xfwm4_;
  Application* app_ = nullptr;
  GtkWindow* panel_ = nullptr;
  Display* dpy_ = nullptr;
};

TEST_P(PanelMenuOpenings, EachRightClickOpensItSoonAndEscapeClosesItEveryTime) {
  // Built ahead after start, hidden: ready before the pointer ever came to the panel.
  ASSERT_TRUE(pump_until([&] {
    auto menu = app_->shell().window_state("panel-menu");
    return menu && menu->drawn;
  }, 15s)) << "the panel menu was not built ahead";
  EXPECT_FALSE(menu_viewable());
  const int sw = DisplayWidth(dpy_, DefaultScreen(dpy_)), sh = DisplayHeight(dpy_, DefaultScreen(dpy_));
  std::vector<long> mapped_ms;
  for (int i = 0; i < kOpenings; ++i) {
    SCOPED_TRACE("opening " + std::to_string(i + 1));
    int px = 0, py = 0;
    gtk_window_get_position(panel_, &px, &py);
    // Onto the orb and clicked at once, before the page's hover opens a peek.
    testing::fake_pointer_to(dpy_, px + 20, py + 20, 0ms);
    testing::fake_pointer_to(dpy_, px + 24, py + 24, 5ms);
    const auto clicked = std::chrono::steady_clock::now();
    XTestFakeButtonEvent(dpy_, 3, True, CurrentTime);
    XTestFakeButtonEvent(dpy_, 3, False, CurrentTime);
    XFlush(dpy_);
    ASSERT_TRUE(pump_until([&] { return menu_viewable(); }, 5s)) << "the right click did not open the menu";
    mapped_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked)
                            .count());
    EXPECT_LT(mapped_ms.back(), kMappedWithin.count()) << "the menu mapped " << mapped_ms.back() << " ms after the click";
    ASSERT_TRUE(pump_until([&] { return menu_focused(); }, 5s)) << "the menu did not take the focus";
    pump_for(150ms);  // the page reads its settings again, as a user looks at it

    key(XK_Escape);
    ASSERT_TRUE(pump_until([&] { return !menu_viewable(); }, 3s)) << "Escape left the menu open";
    // Away from the panel, so the next opening comes to it anew.
    testing::fake_pointer_to(dpy_, sw / 2, sh / 2, 300ms);
  }
  std::sort(mapped_ms.begin(), mapped_ms.end());
  std::cout << "the menu mapped after the right click: median " << mapped_ms[mapped_ms.size() / 2] << " ms, longest "
            << mapped_ms.back() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(WindowManagers, PanelMenuOpenings,
                         ::testing::Values(MenuManager::openbox, MenuManager::xfwm4),
                         [](const ::testing::TestParamInfo<MenuManager>& i) {
                           return std::string(i.param == MenuManager::openbox ? "Openbox" : "Xfwm4");
                         });

}  // namespace
}  // namespace quillmoth
