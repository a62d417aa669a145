// The app in a GNOME Wayland session: mutter, headless, with Xwayland, as scripts/test.sh
// starts it. With Xwayland every window of the app is an X11 window, so the panel sits at
// its edge above other windows and docks after a drag, and a second launch opens the
// settings; with Wayland windows only, the app stays up and its settings say why the panel
// is not at an edge.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_run.h"
#include "app/linux_ports.h"
#include "seams/app_folder.h"
#include "compositor_pointer.h"
#include "display_test_support.h"
#include "docked_app.h"
#include "x_window_frame.h"
#include "platform/gtk/gdk_monitors.h"
#include "platform/gtk/gtk_shell.h"
#include "platform/known_folders.h"
#include "requirements.h"
#include "test_env.h"

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include "x11_test_client.h"
#include "seams/app_handle.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::pump_for;
using testing::pump_until;
using testing::wait_until;

bool xwayland_session() {
  const char* wayland = ::getenv("WAYLAND_DISPLAY");
  const char* x = ::getenv("DISPLAY");
  return wayland && *wayland && x && *x;
}

// Every log file of the app's cache directory, and what it wrote to standard error.
std::string everything_logged(const fs::path& stderr_file = {}) {
  std::string out = testing::read_app_logs(default_app_data_dir(*platform::make_system_known_folders()) / "logs");
  if (!stderr_file.empty() && fs::exists(stderr_file)) out += testing::read_file(stderr_file);
  return out;
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// A normal window of another program, with a title.
Window normal_window(Display* dpy, int x, int y, int width, int height, const std::string& title) {
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), x, y, width, height, 0, 0, 0xffffff);
  Xutf8SetWMProperties(dpy, w, title.c_str(), title.c_str(), nullptr, 0, nullptr, nullptr, nullptr);
  XMapRaised(dpy, w);
  XFlush(dpy);
  return w;
}

// Asks the window manager to raise and focus `w`, as a click on it does.
void activate(Display* dpy, Window w) {
  constexpr long kFromAPager = 2;  // honoured at once
  testing::send_client_message(dpy, DefaultRootWindow(dpy), w, "_NET_ACTIVE_WINDOW", kFromAPager,
                               SubstructureRedirectMask | SubstructureNotifyMask);
  XRaiseWindow(dpy, w);
  XFlush(dpy);
}

// The window manager's stacking order of the top-level windows, bottom first.
std::vector<Window> stacking(Display* dpy) {
  std::vector<Window> out;
  Atom type;
  int format;
  unsigned long n = 0, rest = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False), 0, 4096,
                         False, XA_WINDOW, &type, &format, &n, &rest, &data) == Success &&
      data) {
    auto* ids = reinterpret_cast<unsigned long*>(data);
    out.assign(ids, ids + n);
    XFree(data);
  }
  return out;
}

bool stacked_above(Display* dpy, Window upper, Window lower) {
  auto order = stacking(dpy);
  auto u = std::find(order.begin(), order.end(), upper), l = std::find(order.begin(), order.end(), lower);
  return u != order.end() && l != order.end() && u > l;
}

std::string describe(const std::optional<testing::WindowFrame>& f) {
  if (!f) return "no panel window";
  return std::to_string(f->x) + "," + std::to_string(f->y) + " " + std::to_string(f->width) + "x" +
         std::to_string(f->height);
}

TEST(AppInWayland, ThePanelSitsAtItsEdgeAboveOtherWindowsAndASecondLaunchOpensSettings) {
  QM_SKIP_UNLESS_AVAILABLE(wayland_session, xwayland_session());
  Display* dpy = testing::open_test_display();
  ASSERT_TRUE(dpy) << "Xwayland's display " << ::getenv("DISPLAY") << " does not answer";
  const int screen_width = DisplayWidth(dpy, DefaultScreen(dpy));
  // Another program's window where the pinned panel goes, there before the app.
  Window other = normal_window(dpy, screen_width / 2 - 300, 0, 600, 300, "另一个程序");

  const fs::path program = testing::built_program("QUILLMOTH_APP_BIN");
  const fs::path errors = testing::test_root() / "app-stderr.txt";
  testing::ChildProgram app({program.string()}, errors);
  ASSERT_TRUE(app.started());

  // Pinned at the top, in the middle, as the orb.
  std::optional<testing::WindowFrame> panel;
  EXPECT_TRUE(wait_until([&] {
    panel = testing::panel_frame(dpy);
    return panel && panel->width == 48 && panel->height == 48 && panel->x == (screen_width - 48) / 2 && panel->y == 0;
  }, 40s)) << describe(panel) << "\n" << everything_logged(errors);
  ASSERT_TRUE(panel);

  // The other window is brought to the front, as a click on it does; the panel stays above.
  activate(dpy, other);
  EXPECT_TRUE(wait_until([&] { return stacked_above(dpy, panel->id, other); }, 10s))
      << "the panel is not above the other window";

  // A second launch hands over to the first, which opens its settings.
  EXPECT_EQ(testing::run_with_input({program.string(), "--settings"}, ""), 0);
  EXPECT_TRUE(wait_until([&] { return testing::find_titled_window(dpy, DefaultRootWindow(dpy), "Quillmoth 设置") != 0; },
                         30s))
      << "no settings window on Xwayland";
  EXPECT_TRUE(app.still_running());
  app.end();

  const std::string logged = everything_logged(errors);
  for (std::string_view failure : {"cannot open the display", "Gdk-CRITICAL", "Gtk-CRITICAL", "X Window System error",
                                   "panel layout failed", "cannot be placed at a screen edge"})
    EXPECT_EQ(logged.find(failure), std::string::npos) << failure << " in:\n" << logged;
  XDestroyWindow(dpy, other);
  XCloseDisplay(dpy);
}

// The user's mouse is the compositor's own pointer: it hovers the orb open into its peek,
// presses on it, pulls it down to the left and lets go there; the window manager moves the
// window, and the panel then settles as the orb at the nearest edge.
// Presses the panel at (gx, gy) and drags it to (drop_x, drop_y) with the compositor's
// pointer, the button still held at the end. mutter's move follows the pointer from where
// it is when the move begins, which on a busy machine is a while after the page asked for
// it: the pointer goes on down slowly until the window follows (its y past `top_y`), and
// only then glides to the drop, where it is nudged until the window has come down.
template <class FrameY>
void compositor_drag(testing::CompositorPointer& pointer, FrameY frame_y, int top_y, int gx, int gy, int drop_x,
                     int drop_y, const std::function<std::string()>& shown) {
  auto to = [&](int x, int y, std::chrono::milliseconds settle = 30ms) {
    ASSERT_TRUE(pointer.move_to(x, y)) << pointer.error();
    pump_for(settle);
  };
  ASSERT_NO_FATAL_FAILURE(to(gx, gy, 100ms));
  ASSERT_TRUE(pointer.button(true)) << pointer.error();
  for (int i = 1; i <= 4; ++i) ASSERT_NO_FATAL_FAILURE(to(gx + 3 * i, gy + 2 * i, 60ms));  // the drag starts
  int x = gx + 12, y = gy + 8;
  EXPECT_TRUE(pump_until([&] {
    if (y < gy + 240) y += 2;
    pointer.move_to(x, y);
    pump_for(30ms);
    return frame_y() > top_y + 1;
  }, 15s)) << "the window manager's move did not begin: " << shown();
  for (int i = 1; i <= 30; ++i)
    ASSERT_NO_FATAL_FAILURE(to(x + (drop_x - x) * i / 30, y + (drop_y - y) * i / 30));
  int nudge = 0;
  EXPECT_TRUE(pump_until([&] {
    pointer.move_to(drop_x + (++nudge % 2), drop_y);
    pump_for(30ms);
    return frame_y() > 300;
  }, 10s)) << "the window manager did not move the panel: " << shown();
}

TEST(AppInWayland, APanelDraggedWithTheCompositorsPointerDocksAtTheNearestEdge) {
  QM_SKIP_UNLESS_AVAILABLE(wayland_session, xwayland_session());
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  ASSERT_TRUE(open_linux_display());
  GdkDisplay* display = gdk_display_get_default();
  ASSERT_TRUE(GDK_IS_X11_DISPLAY(display)) << "GDK chose " << G_OBJECT_TYPE_NAME(display);
  // The choice is this process's alone: the programs it starts get the session's own.
  EXPECT_EQ(::getenv("GDK_BACKEND"), nullptr);

  auto monitor = platform::gtk::primary_monitor_info(display);
  ASSERT_TRUE(monitor);
  Application* app = nullptr;
  ASSERT_NO_FATAL_FAILURE(testing::start_docked_app(app, monitor->name));
  GtkWindow* window = app->shell().native_window("main");
  struct Frame {
    int x = 0, y = 0, w = 0, h = 0;
  };
  auto frame = [&] {
    Frame f;
    gtk_window_get_position(window, &f.x, &f.y);
    gtk_window_get_size(window, &f.w, &f.h);
    return f;
  };
  auto shown = [&] {
    Frame f = frame();
    return std::to_string(f.x) + "," + std::to_string(f.y) + " " + std::to_string(f.w) + "x" + std::to_string(f.h);
  };
  ASSERT_TRUE(pump_until([&] { Frame f = frame(); return f.x == 300 && f.y == 4 && f.w == 48 && f.h == 48; }, 20s))
      << shown();
  pump_for(1s);  // the front end's first reads

  testing::CompositorPointer pointer;
  ASSERT_TRUE(pointer.ready()) << pointer.error();
  auto to = [&](int x, int y, std::chrono::milliseconds settle = 30ms) {
    ASSERT_TRUE(pointer.move_to(x, y)) << pointer.error();
    pump_for(settle);
  };
  ASSERT_NO_FATAL_FAILURE(to(322, 28, 100ms));
  ASSERT_NO_FATAL_FAILURE(to(324, 28));
  ASSERT_TRUE(pump_until([&] { return frame().w == 268; }, 10s)) << "the hover opened no peek: " << shown();
  pump_for(300ms);

  const Frame wide = frame();
  const int drop_x = 80, drop_y = 520;
  ASSERT_NO_FATAL_FAILURE(compositor_drag(pointer, [&] { return frame().y; }, wide.y, wide.x + wide.w / 2, wide.y + 24,
                                          drop_x, drop_y, shown));
  ASSERT_TRUE(pointer.button(false)) << pointer.error();
  ASSERT_NO_FATAL_FAILURE(to(drop_x + 400, drop_y + 200));  // the pointer goes elsewhere

  EXPECT_TRUE(pump_until([&] { Frame f = frame(); return f.w == 48 && f.h == 48 && f.x <= 8; }, 15s))
      << "the dropped panel did not settle at the left edge: " << shown();
}

// The pinned panel dragged away with the compositor's pointer, from its peek, and let go
// goes back to its place as the orb, read from where the X server has the window; while
// it is dragged the orb stays near the pointer.
TEST(AppInWayland, APinnedPanelDraggedWithTheCompositorsPointerGoesBackToItsPlace) {
  QM_SKIP_UNLESS_AVAILABLE(wayland_session, xwayland_session());
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  ASSERT_TRUE(open_linux_display());
  auto monitor = platform::gtk::primary_monitor_info(gdk_display_get_default());
  ASSERT_TRUE(monitor);
  Application* app = nullptr;
  ASSERT_NO_FATAL_FAILURE(testing::start_docked_app(app, monitor->name, /*pinned=*/true));
  GtkWindow* window = app->shell().native_window("main");
  ASSERT_TRUE(pump_until([&] { return gtk_widget_get_window(GTK_WIDGET(window)) != nullptr; }, 10s));
  using Frame = testing::XFrame;
  auto frame = [&] { return testing::x_frame_of(window); };
  auto shown = [&] { return testing::frame_text(frame()); };
  const int home_x = (static_cast<int>(monitor->bounds.width / (monitor->scale > 0 ? monitor->scale : 1)) - 48) / 2;
  ASSERT_TRUE(pump_until([&] { Frame f = frame(); return f.w == 48 && f.h == 48 && f.x == home_x; }, 20s)) << shown();
  const Frame home = frame();
  pump_for(1s);  // the front end's first reads

  testing::CompositorPointer pointer;
  ASSERT_TRUE(pointer.ready()) << pointer.error();
  auto to = [&](int x, int y, std::chrono::milliseconds settle = 30ms) {
    ASSERT_TRUE(pointer.move_to(x, y)) << pointer.error();
    pump_for(settle);
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("drag " + std::to_string(round));
    ASSERT_NO_FATAL_FAILURE(to(home.x + 22, home.y + 24, 100ms));
    ASSERT_NO_FATAL_FAILURE(to(home.x + 24, home.y + 24));
    ASSERT_TRUE(pump_until([&] { return frame().w == 360; }, 10s)) << "the hover opened no peek: " << shown();
    pump_for(300ms);
    const Frame peek = frame();
    const int drop_x = 260, drop_y = 480;
    ASSERT_NO_FATAL_FAILURE(compositor_drag(pointer, [&] { return frame().y; }, peek.y, peek.x + peek.w / 2,
                                            peek.y + 24, drop_x, drop_y, shown));
    pump_for(600ms);  // long enough for the peek to have closed under the drag
    {
      // Wherever the window is, what shows of it (the orb, or the peek) lies under the pointer.
      const Frame f = frame();
      EXPECT_LT(std::abs(f.x + f.w / 2 - drop_x), f.w / 2 + 8) << "the panel trails the pointer: " << shown();
    }
    ASSERT_TRUE(pointer.button(false)) << pointer.error();
    ASSERT_NO_FATAL_FAILURE(to(drop_x + 400, drop_y + 200));
    EXPECT_TRUE(pump_until([&] { return frame() == home; }, 10s)) << "not back at its place: " << shown();
    pump_for(1500ms);
    EXPECT_TRUE(frame() == home) << "it left its place again: " << shown();
  }
}

// Through Xwayland the X server's pointer place stays where it was last over an X11
// window while the compositor's pointer is over the bare desktop. The peek the pointer
// left for the desktop closes all the same, each time, docked and pinned, also when the
// page saw a late enter after the leave (a busy machine): the window system's settled word
// must then say that the pointer is gone.
class PeekInWayland : public ::testing::TestWithParam<bool> {};

TEST_P(PeekInWayland, ClosesWhenTheCompositorsPointerLeavesItForTheDesktop) {
  QM_SKIP_UNLESS_AVAILABLE(wayland_session, xwayland_session());
  const bool pinned = GetParam();
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  ASSERT_TRUE(open_linux_display());
  auto monitor = platform::gtk::primary_monitor_info(gdk_display_get_default());
  ASSERT_TRUE(monitor);
  Application* app = nullptr;
  ASSERT_NO_FATAL_FAILURE(testing::start_docked_app(app, monitor->name, pinned));
  GtkWindow* window = app->shell().native_window("main");
  WebKitWebView* page = app->shell().native_webview("main");
  auto width = [&] {
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    return w;
  };
  ASSERT_TRUE(pump_until([&] { return width() == 48; }, 20s));
  pump_for(1s);  // the front end's first reads
  testing::CompositorPointer pointer;
  ASSERT_TRUE(pointer.ready()) << pointer.error();
  int x = 0, y = 0;
  gtk_window_get_position(window, &x, &y);
  const int cx = x + 24, cy = y + 24;
  for (int hover = 1; hover <= 3; ++hover) {
    SCOPED_TRACE("hover " + std::to_string(hover));
    ASSERT_TRUE(pointer.move_to(cx - 2, cy)) << pointer.error();
    pump_for(100ms);
    ASSERT_TRUE(pointer.move_to(cx, cy)) << pointer.error();
    ASSERT_TRUE(pump_until([&] { return width() == (pinned ? 360 : 268); }, 10s))
        << "the hover opened no peek: " << width();
    pump_for(300ms);
    ASSERT_TRUE(pointer.move_to(cx + 6, cy + 2)) << pointer.error();  // along the peek, then out below it
    pump_for(60ms);
    ASSERT_TRUE(pointer.move_to(cx + 16, cy + 300)) << pointer.error();
    testing::run_js(page, "document.querySelector('.panel-frame').dispatchEvent(new MouseEvent('mouseenter')); return 'ok'");
    EXPECT_TRUE(pump_until([&] { return width() == 48; }, 5s)) << "the peek stayed open: " << width();
  }
}

INSTANTIATE_TEST_SUITE_P(Panel, PeekInWayland, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return std::string(i.param ? "Pinned" : "Docked"); });

// Without Xwayland's display the app's windows are Wayland windows. The app stays up,
// says once in its log why the panel is not at an edge, and its settings say it in the
// general section.
void expect_wayland_windows_and_the_reason(const std::string& reason) {
  ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
  ASSERT_TRUE(open_linux_display()) << "no Wayland display";
  GdkDisplay* display = gdk_display_get_default();
  ASSERT_FALSE(GDK_IS_X11_DISPLAY(display));

  auto created = Application::create(RunOptions{{"quillmoth_ai"}, std::nullopt, /*single_instance=*/false});
  ASSERT_TRUE(created) << created.error();
  Application* app = created->release();  // its monitors run for the life of the test program
  auto set_up = app->setup();
  ASSERT_TRUE(set_up) << set_up.error().error;
  WebKitWebView* main_view = app->shell().native_webview("main");
  ASSERT_TRUE(testing::wait_loaded(main_view));

  // The tray's and the panel's way to the settings window.
  EXPECT_EQ(testing::run_js(main_view, "await window.__QUILLMOTH__.invoke('open_settings'); return 'opened';"), "opened");
  WebKitWebView* settings = nullptr;
  ASSERT_TRUE(pump_until([&] { return (settings = app->shell().native_webview("settings")) != nullptr; }, 20s));
  ASSERT_TRUE(testing::wait_loaded(settings));
  std::string shown;
  EXPECT_TRUE(pump_until([&] {
    shown = testing::call_js(settings, "return document.querySelector('[data-key=\"panelPlacement\"]')?.textContent ?? ''",
                             5s)
                .value_or("");
    return !shown.empty();
  }, 30s)) << "the general section says nothing about the panel";
  EXPECT_EQ(shown, reason + "：面板无法停靠在屏幕边缘，也无法保持在其他窗口之上，现以普通窗口显示");

  // The usage view and the workbench answer as elsewhere.
  for (const char* command : {"usage_collection_status", "list_all_providers"})
    EXPECT_EQ(testing::run_js(settings, std::string("try { await window.__QUILLMOTH__.invoke('") + command +
                                            "'); return 'ok'; } catch (e) { return String(e); }"),
              "ok")
        << command;
  pump_for(500ms);
  EXPECT_EQ(occurrences(everything_logged(), "the panel cannot be placed at a screen edge in this session"), 1u)
      << everything_logged();
}

TEST(AppInWayland, WithWaylandWindowsForcedTheSettingsSayWhyThePanelIsNotAtAnEdge) {
  QM_SKIP_UNLESS_AVAILABLE(wayland_session, xwayland_session());
  ::setenv("GDK_BACKEND", "wayland", 1);
  expect_wayland_windows_and_the_reason("GDK_BACKEND=wayland 让窗口不经过 X11");
}

TEST(AppInWayland, WithoutXwaylandTheAppStaysUpAndSaysWhyThePanelIsNotAtAnEdge) {
  QM_SKIP_UNLESS_AVAILABLE(wayland_session, xwayland_session());
  ::unsetenv("DISPLAY");
  expect_wayland_windows_and_the_reason("此 Wayland 会话没有 Xwayland");
}

}  // namespace
}  // namespace quillmoth
