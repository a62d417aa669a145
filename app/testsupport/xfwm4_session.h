// xfwm4, XFCE's window manager, on the test display for the life of the object, with the
// D-Bus session its settings daemon needs (a bus of its own: the program under test keeps
// the test's environment). It focuses and stacks differently from openbox: a plain raise
// request, for one, gives the raised window the focus.
// Include it after the other headers: Xlib defines macros (Status, None, Bool) they trip over.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "private_session_bus.h"

extern char** environ;

namespace quillmoth::testing {

class Xfwm4Session {
 public:
  // Waits up to `limit` for xfwm4 to manage the screen; `compositor`: with its compositing
  // manager on. GTK must run on the display already; its connection is used.
  explicit Xfwm4Session(std::chrono::milliseconds limit = std::chrono::seconds(20), bool compositor = false)
      : dpy_(GDK_DISPLAY_XDISPLAY(gdk_display_get_default())) {
    if (!start_bus()) return;
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      if (std::strncmp(*e, "DBUS_SESSION_BUS_ADDRESS=", 25) == 0 || std::strncmp(*e, "NO_AT_BRIDGE=", 13) == 0) continue;
      env_text.emplace_back(*e);
    }
    env_text.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
    env_text.push_back("NO_AT_BRIDGE=1");  // the accessibility bus costs it seconds to start
    std::vector<char*> env;
    for (auto& s : env_text) env.push_back(s.data());
    env.push_back(nullptr);
    const char* argv[] = {"xfwm4", compositor ? "--compositor=on" : "--compositor=off", nullptr};
    if (posix_spawnp(&wm_, "xfwm4", nullptr, nullptr, const_cast<char**>(argv), env.data()) != 0) wm_ = 0;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (wm_ > 0 && !managing() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (managing()) std::this_thread::sleep_for(std::chrono::milliseconds(300));  // its settings read
  }
  ~Xfwm4Session() {
    for (pid_t* p : {&wm_, &bus_}) {
      if (*p <= 0) continue;
      ::kill(*p, SIGTERM);
      ::waitpid(*p, nullptr, 0);
    }
  }
  Xfwm4Session(const Xfwm4Session&) = delete;
  Xfwm4Session& operator=(const Xfwm4Session&) = delete;

  bool running() const { return wm_ > 0 && ::waitpid(wm_, nullptr, WNOHANG) == 0 && managing(); }

 private:
  bool start_bus() {
    bus_ = spawn_session_bus(address_);
    return !address_.empty();
  }

  // The screen's window manager names itself "Xfwm4" on its check window (which an ended
  // manager may have left named on the root: errors are trapped).
  bool managing() const {
    GdkDisplay* display = gdk_display_get_default();
    gdk_x11_display_error_trap_push(display);
    const bool yes = named_xfwm4();
    gdk_x11_display_error_trap_pop_ignored(display);
    return yes;
  }
  bool named_xfwm4() const {
    Window check = window_property(DefaultRootWindow(dpy_));
    if (!check || window_property(check) != check) return false;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* value = nullptr;
    const Atom name = XInternAtom(dpy_, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    if (XGetWindowProperty(dpy_, check, name, 0, 64, False, utf8, &type, &format, &count, &rest, &value) != Success)
      return false;
    const bool ours = value && std::string(reinterpret_cast<char*>(value), count) == "Xfwm4";
    if (value) XFree(value);
    return ours;
  }
  Window window_property(Window w) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* value = nullptr;
    const Atom check = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    if (XGetWindowProperty(dpy_, w, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &rest, &value) != Success)
      return 0;
    Window out = value && count == 1 && format == 32 ? *reinterpret_cast<Window*>(value) : 0;
    if (value) XFree(value);
    return out;
  }

  Display* dpy_;
  pid_t bus_ = 0;
  pid_t wm_ = 0;
  std::string address_;
};

}  // namespace quillmoth::testing
