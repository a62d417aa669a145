// Monitors, pointer and theme as the real shell tells them to a page: the monitor named by
// its output's connector (as XRandR names it), so two monitors of one model stay apart.
#include <gtest/gtest.h>

#include "display_test_support.h"
#include "platform/gtk/gdk_monitors.h"
#include "platform/gtk/gtk_shell.h"
#include "test_env.h"
#include "requirements.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

namespace quillmoth::platform::gtk {
namespace {

using testing::run_js;

TEST(GdkMonitors, TheSameNameIsToldApartByPosition) {
  const std::vector<std::string> two_alike = {"U2720Q", "U2720Q", "DP-3"};
  EXPECT_EQ(distinct_monitor_name("U2720Q", 1920, 0, two_alike), "U2720Q@1920:0");
  EXPECT_EQ(distinct_monitor_name("DP-3", 0, 1080, two_alike), "DP-3");
  EXPECT_EQ(distinct_monitor_name("", 0, 0, {"", ""}), "");
}

// Two monitors made on one screen with "xrandr --setmonitor", the right one without an
// output: GDK lists only the left one, so a window on the right was taken to be on the
// left monitor (the nearest GDK knows).
TEST(GdkMonitors, AMonitorGdkLeavesOutIsListedAndHoldsTheWindowsOnIt) {
  const std::vector<MonitorInfo> gdk_list = {{"screen", {0, 0, 1440, 900}, {0, 0, 1440, 900}, 2}};
  const std::vector<std::pair<std::string, PhysicalRect>> randr = {{"left", {0, 0, 1440, 900}},
                                                                   {"right", {1440, 0, 1440, 900}}};
  const auto merged = merge_randr_monitors(gdk_list, randr, PhysicalRect{0, 30, 2880, 870});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0], gdk_list[0]) << "a monitor GDK lists keeps GDK's record";
  EXPECT_EQ(merged[1], (MonitorInfo{"right", {1440, 0, 1440, 900}, {1440, 30, 1440, 870}, 2}));
  struct Case {
    PhysicalRect frame;
    std::size_t monitor;
  };
  const Case cases[] = {
      {{2780, 400, 48, 48}, 1},   // wholly on the right
      {{1420, 400, 48, 48}, 1},   // more of it on the right
      {{1400, 400, 48, 48}, 0},   // more of it on the left
      {{-48, 480, 48, 48}, 0},    // off the screen, nearest the left
      {{3000, 100, 48, 48}, 1},   // off the screen, nearest the right
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.x);
    EXPECT_EQ(monitor_index_for_frame(merged, c.frame), c.monitor);
  }
  EXPECT_EQ(monitor_index_for_frame({}, {0, 0, 48, 48}), std::nullopt);
}

// The connector names of the outputs as XRandR lists them, independently of GDK.
std::vector<std::string> xrandr_output_names(Display* dpy) {
  std::vector<std::string> out;
  XRRScreenResources* r = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
  for (int i = 0; r && i < r->noutput; ++i) {
    if (XRROutputInfo* info = XRRGetOutputInfo(dpy, r, r->outputs[i])) {
      if (info->connection == RR_Connected) out.emplace_back(info->name, info->nameLen);
      XRRFreeOutputInfo(info);
    }
  }
  if (r) XRRFreeScreenResources(r);
  return out;
}

TEST(GdkMonitors, APageReadsMonitorsByConnectorNameThePointerAndTheTheme) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  auto d = app_config::generate_app_context(testing::page_assets("<!doctype html><html><body>m</body></html>"));
  ASSERT_TRUE(d) << d.error();
  GtkShellOptions o;
  o.data_dir = testing::test_root() / "webview";
  auto shell = GtkShell::create(*d, o);
  ASSERT_TRUE(shell) << shell.error();
  ASSERT_TRUE((*shell)->create_configured_windows());
  WebKitWebView* view = (*shell)->native_webview("main");
  ASSERT_TRUE(testing::wait_loaded(view));

  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  auto outputs = xrandr_output_names(dpy);
  ASSERT_FALSE(outputs.empty());
  auto invoke = [&](const std::string& name, const std::string& args = "{}") {
    return run_js(view, "try { return JSON.stringify(await window.__QUILLMOTH__.invoke('plugin:window|" + name +
                            "', " + args + ")); } catch (e) { return 'ERR:' + e; }");
  };
  const std::string screen = std::to_string(DisplayWidth(dpy, DefaultScreen(dpy)));
  std::string current = invoke("current_monitor");
  EXPECT_NE(current.find("\"name\":\"" + outputs.front() + "\""), std::string::npos) << current;
  EXPECT_NE(current.find("\"width\":" + screen), std::string::npos) << current;
  EXPECT_EQ(invoke("primary_monitor"), current);
  EXPECT_EQ(invoke("available_monitors"), "[" + current + "]");
  EXPECT_EQ(invoke("monitor_from_point", "{x: 10, y: 10}"), current);
  EXPECT_EQ(invoke("monitor_from_point", "{x: -10, y: 10}"), "null");

  XTestFakeMotionEvent(dpy, -1, 321, 123, CurrentTime);
  XSync(dpy, False);
  EXPECT_EQ(invoke("cursor_position"), R"({"x":321,"y":123})");
  std::string theme = invoke("theme");
  EXPECT_TRUE(theme == "\"light\"" || theme == "\"dark\"") << theme;

  // What GTK draws for a page (a <select>'s list) follows the app's theme, and the
  // desktop's own again once no theme is set.
  auto prefers_dark = [] {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    return dark != FALSE;
  };
  const bool desktop_dark = prefers_dark();
  ASSERT_TRUE((*shell)->set_window_theme("main", "dark"));
  EXPECT_TRUE(prefers_dark());
  EXPECT_EQ(invoke("theme"), "\"dark\"");
  ASSERT_TRUE((*shell)->set_window_theme("main", "light"));
  EXPECT_FALSE(prefers_dark());
  ASSERT_TRUE((*shell)->set_window_theme("main", ""));
  EXPECT_EQ(prefers_dark(), desktop_dark);
  EXPECT_EQ(invoke("theme"), desktop_dark ? "\"dark\"" : "\"light\"");
  shell->reset();
  testing::pump_for(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace quillmoth::platform::gtk
