// The panel in a KDE Plasma session (kwin_wayland with Xwayland, started around this
// program by testsupport/kde/kde_session.sh), moved by KWin's own pointer through its
// fake-input protocol: what a user's mouse does. A pinned panel dragged away goes back to
// its place; an unpinned one dropped docks at the nearest edge as the orb; a peek closes
// when the pointer leaves it for the bare desktop or a Wayland window, where the X server
// does not follow the pointer.
// One application for the whole program: GTK starts once in a process.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/app_run.h"
#include "app/linux_ports.h"
#include "display_test_support.h"
#include "docked_app.h"
#include "kde/kwin_fake_input.h"
#include "platform/gtk/gdk_monitors.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/kwin/kwin_script.h"
#include "x_window_frame.h"

namespace quillmoth {
namespace {

using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;

using Frame = testing::XFrame;
Frame real_frame(GtkWindow* window) { return testing::x_frame_of(window); }
std::string shown(const Frame& f) { return testing::frame_text(f); }

class PanelInKde : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* x = ::getenv("DISPLAY");
    ASSERT_TRUE(x && *x) << "no Xwayland display in the KDE session";
    ASSERT_TRUE(pointer.ready()) << pointer.error();
    ASSERT_TRUE(open_linux_display());
    ASSERT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default()));
    auto monitor = platform::gtk::primary_monitor_info(gdk_display_get_default());
    ASSERT_TRUE(monitor);
    screen_width = static_cast<int>(monitor->bounds.width / (monitor->scale > 0 ? monitor->scale : 1));
    ASSERT_NO_FATAL_FAILURE(testing::start_docked_app(app, monitor->name, /*pinned=*/true));
    window = app->shell().native_window("main");
    page = app->shell().native_webview("main");
  }

  // The pointer to a point: by a mouse's steps, or put there at once as a tablet or a
  // virtual machine's pointer puts it.
  void to(int x, int y, std::chrono::milliseconds settle = 30ms) {
    ASSERT_TRUE(tablet ? pointer.pointer_jump_to(x, y) : pointer.pointer_to(x, y)) << pointer.error();
    pump_for(settle);
  }

  // Hovers the orb at `orb` open into its peek of `width`.
  void open_peek(const Frame& orb, int width) {
    const int cx = orb.x + orb.w / 2, cy = orb.y + orb.h / 2;
    ASSERT_NO_FATAL_FAILURE(to(cx - 2, cy, 100ms));
    ASSERT_NO_FATAL_FAILURE(to(cx, cy));
    ASSERT_TRUE(pump_until([&] { return real_frame(window).w == width; }, 10s))
        << "the hover opened no peek: " << shown(real_frame(window));
    pump_for(300ms);
  }

  // Presses at `from`, pulls the panel until KWin moves it, glides to `drop` and lets go
  // there; the pointer then goes on to `after`.
  void drag(int fx, int fy, int drop_x, int drop_y, int after_x, int after_y) {
    const Frame before = real_frame(window);
    ASSERT_NO_FATAL_FAILURE(to(fx, fy, 100ms));
    ASSERT_TRUE(pointer.left_button(true)) << pointer.error();
    for (int i = 1; i <= 4; ++i) ASSERT_NO_FATAL_FAILURE(to(fx + 3 * i, fy + 2 * i, 60ms));
    // KWin's move begins when the page has handed it the press; on a busy machine that is
    // a while: the pointer goes on slowly until the window follows.
    int x = fx + 12, y = fy + 8;
    EXPECT_TRUE(pump_until([&] {
      if (y < fy + 200) y += 2;
      (void)pointer.pointer_to(x, y);
      pump_for(30ms);
      Frame f = real_frame(window);
      return f.y > before.y + 1 || f.x != before.x;
    }, 15s)) << "KWin's move did not begin: " << shown(real_frame(window));
    for (int i = 1; i <= 20; ++i) ASSERT_NO_FATAL_FAILURE(to(x + (drop_x - x) * i / 20, y + (drop_y - y) * i / 20));
    pump_for(200ms);
    ASSERT_TRUE(pointer.left_button(false)) << pointer.error();
    ASSERT_NO_FATAL_FAILURE(to(after_x, after_y, 60ms));
  }

  // A Wayland window of another program, put by KWin where this test says; its frame.
  Frame wayland_window() {
    GError* error = nullptr;
    const gchar* argv[] = {"zenity", "--info", "--text", "a Wayland window", nullptr};
    gchar** env = g_environ_setenv(g_get_environ(), "GDK_BACKEND", "wayland", TRUE);
    const bool spawned = g_spawn_async(nullptr, const_cast<gchar**>(argv), env, G_SPAWN_SEARCH_PATH, nullptr,
                                       nullptr, &other_program, &error);
    g_strfreev(env);
    EXPECT_TRUE(spawned) << (error ? error->message : "");
    if (error) g_error_free(error);
    if (!spawned) return {};
    std::optional<Frame> placed;
    platform::kwin::KwinScript place(R"(
      function qm_place(c) {
        if (c.resourceClass != 'zenity') return;
        c.frameGeometry = {x: 700, y: 300, width: 500, height: 400};
        var g = c.frameGeometry;
        report(g.x + ' ' + g.y + ' ' + g.width + ' ' + g.height);
      }
      (workspace.windowAdded || workspace.clientAdded).connect(qm_place);
      var qm_list = workspace.windowList ? workspace.windowList() : workspace.clientList();
      for (var i = 0; i < qm_list.length; ++i) qm_place(qm_list[i]);
    )", [&](const std::string& text) {
      Frame f{};
      if (std::sscanf(text.c_str(), "%d %d %d %d", &f.x, &f.y, &f.w, &f.h) == 4) placed = f;
    });
    EXPECT_TRUE(pump_until([&] { return placed.has_value() || !place.error().empty(); }, 20s))
        << "KWin never showed the Wayland window";
    EXPECT_EQ(place.error(), "");
    pump_for(300ms);
    return placed.value_or(Frame{});
  }

  void TearDown() override {
    if (other_program > 0) ::kill(other_program, SIGTERM);
  }

  testing::KwinFakeInput pointer;
  bool tablet = false;
  GPid other_program = 0;
  Application* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* page = nullptr;
  int screen_width = 0;
};

TEST_F(PanelInKde, DragsEndWherePinnedAndDockedPanelsBelongAndThePeekClosesWhereverThePointerGoes) {
  const Frame pinned_orb{(screen_width - 48) / 2, 0, 48, 48};
  ASSERT_TRUE(pump_until([&] { return real_frame(window) == pinned_orb; }, 30s)) << shown(real_frame(window));
  pump_for(1s);  // the front end's first reads

  // Pinned: dragged down and dropped, the panel goes back to its place as the orb, and
  // stays there.
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("pinned drag " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(open_peek(pinned_orb, 360));
    const Frame peek = real_frame(window);
    ASSERT_NO_FATAL_FAILURE(drag(peek.x + peek.w / 2, peek.y + 24, 200, 380, 900, 600));
    EXPECT_TRUE(pump_until([&] { return real_frame(window) == pinned_orb; }, 10s))
        << "the pinned panel stayed where it was dropped: " << shown(real_frame(window));
    pump_for(1500ms);
    EXPECT_EQ(shown(real_frame(window)), shown(pinned_orb)) << "it left its place again";
  }

  // The peek closes when the pointer leaves it for the bare desktop or a Wayland window,
  // moved as a mouse moves or put there at once as a tablet puts it. Over neither does
  // the X server follow the pointer: its place stays inside the panel.
  const Frame other = wayland_window();
  ASSERT_GT(other.w, 0);
  struct Leave {
    const char* to;
    bool jump;
    int x, y;
  };
  const Leave leaves[] = {
      {"the desktop", false, 200, 600}, {"the desktop", true, 200, 600},
      {"a Wayland window", false, other.x + 100, other.y + 100}, {"a Wayland window", true, other.x + 100, other.y + 100},
      {"the desktop", true, 300, 700},
  };
  for (const Leave& leave : leaves) {
    SCOPED_TRACE(std::string("leave for ") + leave.to + (leave.jump ? ", a tablet's pointer" : ", a mouse's"));
    tablet = leave.jump;
    ASSERT_NO_FATAL_FAILURE(open_peek(pinned_orb, 360));
    ASSERT_NO_FATAL_FAILURE(to(pinned_orb.x + 30, 24, 60ms));
    const auto left_at = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(to(leave.x, leave.y, 0ms));
    EXPECT_TRUE(pump_until([&] { return real_frame(window).w == 48; }, 5s))
        << "the peek stayed open: " << shown(real_frame(window));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - left_at);
    EXPECT_LT(took.count(), 1000) << "closed only after " << took.count() << " ms";
  }
  tablet = false;

  // Unpinned: dropped near the left edge, the panel docks there as the orb.
  // As the settings page's 置顶 switch does.
  EXPECT_EQ(testing::run_js(page, "await window.__QUILLMOTH__.invoke('update_settings', {patch: {alwaysOnTop: false}}); return 'ok'"),
            "ok");
  ASSERT_TRUE(pump_until([&] { Frame f = real_frame(window); return f.w == 48 && f.h == 48; }, 10s));
  pump_for(500ms);
  const Frame docked = real_frame(window);
  ASSERT_NO_FATAL_FAILURE(open_peek(docked, 268));
  const Frame peek = real_frame(window);
  ASSERT_NO_FATAL_FAILURE(drag(peek.x + peek.w / 2, peek.y + 24, 60, 450, 700, 650));
  EXPECT_TRUE(pump_until([&] { Frame f = real_frame(window); return f.w == 48 && f.h == 48 && f.x <= 8; }, 15s))
      << "the dropped panel did not dock at the left edge: " << shown(real_frame(window));

  // The settings window opens centred in the work area (its title bar aside), also when
  // opened again after the user closed it. GDK finds no frame as KWin maps the window:
  // taken for a 1x1 window it went to the far corner.
  GdkRectangle area{};
  GdkMonitor* monitor = gdk_display_get_primary_monitor(gdk_display_get_default());
  if (!monitor) monitor = gdk_display_get_monitor(gdk_display_get_default(), 0);
  ASSERT_TRUE(monitor);
  gdk_monitor_get_workarea(monitor, &area);
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("settings opened " + std::to_string(round));
    EXPECT_EQ(testing::run_js(page, "await window.__QUILLMOTH__.invoke('open_settings'); return 'ok'"), "ok");
    GtkWindow* settings = nullptr;
    ASSERT_TRUE(pump_until([&] {
      settings = app->shell().native_window("settings");
      return settings && gtk_widget_get_mapped(GTK_WIDGET(settings));
    }, 20s));
    auto centred = [&] {
      const Frame f = real_frame(settings);
      return f.w > 0 && std::abs(f.x + f.w / 2 - (area.x + area.width / 2)) <= 24 &&
             std::abs(f.y + f.h / 2 - (area.y + area.height / 2)) <= 40;
    };
    EXPECT_TRUE(pump_until(centred, 10s)) << "the settings window is at " << shown(real_frame(settings)) << " in "
                                         << area.x << "," << area.y << " " << area.width << "x" << area.height;
    // It stays there: the window manager's late answers move it no more.
    pump_for(1500ms);
    EXPECT_TRUE(centred()) << "the settings window went on to " << shown(real_frame(settings));
    // Closed as by its title bar's button.
    gtk_window_close(settings);
    ASSERT_TRUE(pump_until([&] { return app->shell().native_window("settings") == nullptr; }, 10s));
  }
}

}  // namespace
}  // namespace quillmoth
