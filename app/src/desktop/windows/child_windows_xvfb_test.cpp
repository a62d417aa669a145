// A window opened from another opens centred on that window's monitor, on an X server with
// two monitors side by side (each with an output, as two real screens have) under openbox:
// the work usage window opened from the settings window follows the settings window to
// either monitor; opened from the panel, it opens on the panel's; so does the login window.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>

#include "docked_app.h"
#include "own_xvnc.h"
#include "requirements.h"
#include "test_env.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace quillmoth {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;

constexpr int kMonitorWidth = 1440, kScreenHeight = 900;

std::string invoke(WebKitWebView* page, const std::string& command) {
  return testing::run_js(page, "try { await window.__QUILLMOTH__.invoke('" + command +
                                   "', {}); return 'ok'; } catch (e) { return 'ERR:' + e; }");
}

GdkRectangle frame_of(GtkWindow* w) {
  GdkRectangle r{};
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_get_frame_extents(gw, &r);
  return r;
}

std::string text(const GdkRectangle& r) {
  return std::to_string(r.x) + "," + std::to_string(r.y) + " " + std::to_string(r.width) + "x" +
         std::to_string(r.height);
}

TEST(ChildWindowsOnTwoMonitors, AWindowOpenedFromAnotherOpensCentredOnThatWindowsMonitor) {
  static auto* server = new testing::OwnXvnc(2 * kMonitorWidth, kScreenHeight,
                                             {{0, 0, kMonitorWidth, kScreenHeight},
                                              {kMonitorWidth, 0, kMonitorWidth, kScreenHeight}});
  QM_SKIP_UNLESS_AVAILABLE(multi_output_server, !server->name().empty());
  ::setenv("DISPLAY", server->name().c_str(), 1);
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  ASSERT_EQ(gdk_display_get_n_monitors(gdk_display_get_default()), 2) << "GDK does not list both monitors";
  testing::WindowManager openbox;
  QM_SKIP_UNLESS_AVAILABLE(window_manager, openbox.running());
  Application* app = nullptr;
  // The panel on the left monitor's top edge.
  ASSERT_NO_FATAL_FAILURE(testing::start_docked_app(app, "VNC-0", /*pinned=*/false));
  WebKitWebView* panel = app->shell().native_webview("main");
  ASSERT_EQ(invoke(panel, "open_settings"), "ok");
  GtkWindow* settings = nullptr;
  ASSERT_TRUE(pump_until([&] {
    settings = app->shell().native_window("settings");
    return settings && gtk_widget_get_mapped(GTK_WIDGET(settings));
  }, 15s)) << "no settings window";
  WebKitWebView* settings_page = app->shell().native_webview("settings");
  ASSERT_TRUE(testing::wait_loaded(settings_page));
  pump_for(1s);  // placed by the window manager, which takes no move before

  struct Case {
    const char* what;
    int settings_x;   // where the settings window is moved first
    bool from_panel;  // opened from the panel's page rather than the settings window's
    int monitor;      // 0 left, 1 right
    const char* command = "open_work_usage";
    const char* label = "work-usage";
  };
  const Case cases[] = {
      {"from the settings window on the right monitor", kMonitorWidth + 360, false, 1},
      {"from the settings window back on the left monitor", 120, false, 0},
      {"from the panel, the settings window on the right monitor", kMonitorWidth + 360, true, 0},
      {"the login window from the settings window on the right monitor", kMonitorWidth + 360, false, 1, "open_login",
       "login"},
      {"the login window from the panel", kMonitorWidth + 360, true, 0, "open_login", "login"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gtk_window_move(settings, c.settings_x, 150);
    auto moved = [&] { return std::abs(frame_of(settings).x - c.settings_x) < 40; };
    ASSERT_TRUE(pump_until(moved, 5s)) << "the settings window did not move: " << text(frame_of(settings));
    pump_for(300ms);
    ASSERT_TRUE(moved()) << "the settings window went back: " << text(frame_of(settings));
    ASSERT_EQ(invoke(c.from_panel ? panel : settings_page, c.command), "ok");
    GtkWindow* opened = nullptr;
    ASSERT_TRUE(pump_until([&] {
      opened = app->shell().native_window(c.label);
      return opened && gtk_widget_get_mapped(GTK_WIDGET(opened));
    }, 15s)) << "no " << c.label << " window";
    pump_for(300ms);
    const GdkRectangle f = frame_of(opened);
    GdkRectangle area{};
    gdk_monitor_get_workarea(gdk_display_get_monitor(gdk_display_get_default(), c.monitor), &area);
    EXPECT_NEAR(f.x + f.width / 2.0, area.x + area.width / 2.0, 2) << text(f) << " in " << text(area);
    EXPECT_NEAR(f.y + f.height / 2.0, area.y + area.height / 2.0, 2) << text(f) << " in " << text(area);
    ASSERT_TRUE(app->shell().close_window(c.label));
    pump_for(200ms);
  }
}

}  // namespace
}  // namespace quillmoth
