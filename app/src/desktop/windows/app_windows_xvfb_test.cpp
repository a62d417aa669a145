// The settings window as a user gets it from the running application: its view and theme
// known to the page before its first script runs, its minimum size, and its title bar and
// background following a theme change made in the settings; and closed, its page goes with
// it (so the shared web process can give its memory back), while a reopened one answers again.
#include <gtest/gtest.h>

#include <chrono>

#include "app/app_run.h"
#include "display_test_support.h"
#include "base/paths.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/x11_window_details.h"
#include "test_env.h"
#include "requirements.h"
#include "seams/app_handle.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>

namespace quillmoth {
namespace {
using namespace std::chrono_literals;
using testing::pump_until;
using testing::run_js;

// The page's first script notes what the start script told it, before anything else runs.
const char kPage[] = R"(<!doctype html><html><head><meta charset="utf-8"><script src="probe.js"></script></head>
<body>probe</body></html>)";
const char kProbe[] =
    "window.__seen = JSON.stringify({window: window.__QUILLMOTH_WINDOW__ || null,"
    " theme: window.__QUILLMOTH_SETTINGS_THEME__ || null});";

std::string invoke(WebKitWebView* view, const std::string& name, const std::string& args = "{}") {
  return run_js(view, "try { return JSON.stringify(await window.__QUILLMOTH__.invoke('" + name + "', " + args +
                          ")); } catch (e) { return 'ERR:' + e; }");
}

TEST(SettingsWindow, StartsWithItsViewAndThemeKeepsItsMinimumAndFollowsATheme) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  app_config::AssetTable assets = testing::page_assets(kPage);
  auto probe = testing::page_assets(kProbe);
  assets.emplace("probe.js", app_config::EmbeddedAsset{"text/javascript", probe.at("index.html").brotli});
  auto created = Application::create(RunOptions{{"quillmoth_ai"}, assets, /*single_instance=*/false});
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(*created);
  Application& app = *created->release();  // monitors run for the life of the process
  ASSERT_TRUE(app.setup());
  WebKitWebView* main = app.shell().native_webview("main");
  ASSERT_TRUE(testing::wait_loaded(main));
  EXPECT_EQ(run_js(main, "return window.__seen"), R"({"window":null,"theme":null})");

  ASSERT_EQ(invoke(main, "update_settings", "{patch: {settingsTheme: 'light'}}").substr(0, 1), "{");
  ASSERT_EQ(invoke(main, "open_settings"), "null");
  WebKitWebView* settings = app.shell().native_webview("settings");
  ASSERT_NE(settings, nullptr);
  ASSERT_TRUE(testing::wait_loaded(settings));
  EXPECT_EQ(run_js(settings, "return window.__seen"), R"({"window":"settings","theme":"light"})");
  GtkWindow* window = app.shell().native_window("settings");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }, 5s));  // shown 700 ms later

  // The user cannot make it smaller than 820 × 620: the window manager is told, and GTK
  // keeps to it too.
  GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(window));
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk_window), GDK_WINDOW_XID(gdk_window), &hints, &supplied));
  EXPECT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 820);
  EXPECT_EQ(hints.min_height, 620);
  gtk_window_resize(window, 400, 300);
  testing::pump_for(300ms);
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  EXPECT_GE(w, 820);
  EXPECT_GE(h, 620);

  // Light at first; a change to dark in the settings reaches the title bar and the colours.
  EXPECT_EQ(platform::gtk::title_bar_theme(gdk_window), "light");
  GdkRGBA bg;
  webkit_web_view_get_background_color(settings, &bg);
  EXPECT_EQ(static_cast<int>(bg.red * 255 + 0.5), 247);
  ASSERT_EQ(invoke(settings, "update_settings", "{patch: {settingsTheme: 'dark'}}").substr(0, 1), "{");
  EXPECT_EQ(platform::gtk::title_bar_theme(gdk_window), "dark");
  webkit_web_view_get_background_color(settings, &bg);
  EXPECT_EQ(static_cast<int>(bg.red * 255 + 0.5), 25);
  EXPECT_EQ(static_cast<int>(bg.green * 255 + 0.5), 26);
  EXPECT_EQ(static_cast<int>(bg.blue * 255 + 0.5), 27);
  auto state = app.shell().window_state("settings");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->theme, "dark");
  EXPECT_EQ(state->url, "quillmoth-app://localhost/index.html?window=settings");
}

TEST(SettingsWindow, ClosedItsViewIsGoneAndReopenedItAnswersAgain) {
  QM_SKIP_UNLESS_AVAILABLE(display, testing::init_display());
  auto created = Application::create(RunOptions{{"quillmoth_ai"}, testing::page_assets(kPage), false});
  ASSERT_TRUE(created) << created.error();
  ASSERT_TRUE(*created);
  Application& app = *created->release();  // monitors run for the life of the process
  ASSERT_TRUE(app.setup());
  WebKitWebView* main = app.shell().native_webview("main");
  ASSERT_TRUE(testing::wait_loaded(main));

  ASSERT_EQ(invoke(main, "open_settings"), "null");
  WebKitWebView* first = app.shell().native_webview("settings");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(testing::wait_loaded(first));
  GtkWindow* window = app.shell().native_window("settings");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }, 5s));

  // Closed as the title bar's button closes it: the view itself is released, not kept hidden.
  g_object_add_weak_pointer(G_OBJECT(first), reinterpret_cast<gpointer*>(&first));
  gtk_window_close(window);
  ASSERT_TRUE(pump_until([&] { return first == nullptr; }, 5s)) << "the closed settings view is still alive";
  EXPECT_FALSE(app.shell().window_state("settings"));
  EXPECT_EQ(invoke(main, "get_settings").substr(0, 1), "{");  // the panel's page is unharmed

  ASSERT_EQ(invoke(main, "open_settings"), "null");
  WebKitWebView* again = app.shell().native_webview("settings");
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(testing::wait_loaded(again));
  EXPECT_EQ(invoke(again, "get_settings").substr(0, 1), "{");
  ASSERT_TRUE(pump_until([&] {
    auto state = app.shell().window_state("settings");
    return state && state->visible;
  }, 5s));
}

}  // namespace
}  // namespace quillmoth
