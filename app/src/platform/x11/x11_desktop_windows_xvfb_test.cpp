/*
 * Runs the X11 window port against a live display: the test makes two windows, finds one in the
 * port's list, compares its details and has AgentWindows bring it to the front. The client list
 * and the active window depend on a window manager, so openbox is started when none is announced,
 * and the test is skipped if it does not come up. The windows are made on a separate connection
 * from the port's and the manager works in its own time, so changes on the desktop are awaited by
 * polling.
 */
#include "platform/x11/x11_desktop_windows.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "desktop/openers/agent_windows.h"
#include "requirements.h"

// Xlib's macros (None, Bool, Status) must come after every C++ header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace quillmoth::platform {
namespace {

using namespace std::chrono_literals;

// A window manager announces itself with this property on the root window; one item is enough to
// show that it is there.
bool wm_running(Display* dpy) {
  Atom check = XInternAtom(dpy, "_NET_SUPPORTING_WM_CHECK", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  bool present = XGetWindowProperty(dpy, DefaultRootWindow(dpy), check, 0, 1, False, XA_WINDOW, &type, &format, &n,
                                    &after, &data) == Success &&
                 n > 0;
  if (data) XFree(data);
  return present;
}

template <class F>
bool wait_until(F f, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // Asks once more after the limit, so a condition that came true during the last sleep still
  // counts.
  return f();
}

TEST(X11DesktopWindows, FindsAPlainWindowByClassAndActivatesIt) {
  QM_SKIP_UNLESS_AVAILABLE(display, ::getenv("DISPLAY"));
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  // The client list and the active window are the window manager's: start one if needed.
  pid_t wm = 0;
  if (!wm_running(dpy)) {
    const char* argv[] = {"openbox", "--sm-disable", nullptr};
    // wm stays 0 when nothing was started, and the later checks then skip the kill: a signal to
    // process 0 would go to the test's own process group.
    if (posix_spawnp(&wm, "openbox", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) wm = 0;
    if (!wait_until([&] { return wm_running(dpy); })) {
      if (wm) ::kill(wm, SIGTERM), ::waitpid(wm, nullptr, 0);
      XCloseDisplay(dpy);
      QM_SKIP_UNLESS_AVAILABLE(window_manager, false, "openbox did not take over the screen");
    }
    // The hint comes before the manager takes over the screen.
    std::this_thread::sleep_for(500ms);
  }

  auto make = [&](const char* title) {
    Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 10, 10, 200, 120, 0, 0, 0xffffff);
    XClassHint hint{const_cast<char*>("quillmoth-probe"), const_cast<char*>("QuillmothProbe")};
    XSetClassHint(dpy, w, &hint);
    XStoreName(dpy, w, title);
    // Xlib takes 32-bit property items as longs, so the id is widened before its address is
    // passed.
    long pid = ::getpid();
    XChangeProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XMapWindow(dpy, w);
    return w;
  };
  Window first = make("draft - QuillmothProbe");
  Window other = make("Scratch");
  // Without the flush the requests could sit in this connection's buffer while the port waits for
  // the windows.
  XFlush(dpy);

  auto desk = make_x11_desktop_windows();
  ASSERT_NE(desk, nullptr);
  std::optional<DesktopWindow> seen;
  ASSERT_TRUE(wait_until([&] {
    for (const auto& w : desk->list_windows())
      if (w.id == first && w.visible) seen = w;
    return seen.has_value();
  })) << "window not in the client list";
  EXPECT_EQ(seen->window_class, "QuillmothProbe");
  EXPECT_EQ(seen->title, "draft - QuillmothProbe");
  EXPECT_EQ(seen->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_FALSE(seen->owned);
  auto exe = desk->process_image_path(seen->pid);
  ASSERT_TRUE(exe);
  char self[4096] = {};
  // readlink writes no end mark; the zeroed buffer with one byte kept back supplies it.
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(*exe, self);

  // Bring the other one forward first, so the activation below has something to change.
  desk->activate(other, false);
  wait_until([&] { return desk->foreground() == other; }, 2s);
  // Both windows have the same process and class and differ in their titles; `first` is the one
  // expected to come forward.
  openers::AgentWindows agents(*desk);
  std::string program = std::filesystem::path(self).filename().string();
  EXPECT_TRUE(agents.activate_app_window(program, "QuillmothProbe"));
  EXPECT_TRUE(wait_until([&] { return desk->foreground() == first; })) << "not activated";
  EXPECT_FALSE(agents.activate_app_window("no-such-program", "QuillmothProbe"));

  XDestroyWindow(dpy, first);
  XDestroyWindow(dpy, other);
  XFlush(dpy);
  // A closed window is no longer described.
  EXPECT_TRUE(wait_until([&] { return !desk->window(first).has_value(); }));
  XCloseDisplay(dpy);
  // Waiting after the signal reaps the child, so no zombie is left.
  if (wm) ::kill(wm, SIGTERM), ::waitpid(wm, nullptr, 0);
}

}  // namespace
}  // namespace quillmoth::platform
