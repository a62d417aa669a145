// A window manager for display tests that places windows where its rule says, not where
// they ask to be: as a desktop that keeps windows under its top bar, floats them at a
// size of its own, or once leaves one off the screen. It does not reparent; it maps what
// asks to be mapped and answers every configure request with the rule's geometry (and the
// synthetic configure notice the window-manager conventions ask for), on a thread and a
// connection of its own. Start it once GDK has opened the display: GDK's error handler
// then ignores the errors of this connection (a window gone meanwhile).
// Include it after the other headers: Xlib defines macros (Status, None, Bool) they trip over.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace quillmoth::testing {

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowGeometry&) const = default;
};

class ScriptedWindowManager {
 public:
  // `rule`: where a window that asks for `asked` goes instead (called on the manager's
  // thread).
  using Rule = std::function<WindowGeometry(const WindowGeometry& asked)>;

  // `frame_extents`: above 0, the manager says (through the window-manager conventions'
  // _NET_FRAME_EXTENTS) that it keeps a frame that wide around every window it maps, as
  // weston's does with its shadow margin, while the window itself stays where the rule put it.
  ScriptedWindowManager(const std::string& display, Rule rule, int frame_extents = 0)
      : rule_(std::move(rule)), frame_extents_(frame_extents) {
    dpy_ = XOpenDisplay(display.c_str());
    if (!dpy_) return;
    XSelectInput(dpy_, DefaultRootWindow(dpy_), SubstructureRedirectMask | SubstructureNotifyMask);
    if (frame_extents_ > 0) announce_frame_extents();
    XSync(dpy_, False);
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~ScriptedWindowManager() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    if (dpy_) XCloseDisplay(dpy_);
  }
  ScriptedWindowManager(const ScriptedWindowManager&) = delete;
  ScriptedWindowManager& operator=(const ScriptedWindowManager&) = delete;

  bool running() const { return dpy_ != nullptr; }
  // Configure requests answered so far.
  int requests() const { return requests_.load(); }

 private:
  void run(const std::stop_token& stop) {
    pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
    while (!stop.stop_requested()) {
      while (XPending(dpy_)) {
        XEvent e;
        XNextEvent(dpy_, &e);
        if (e.type == MapRequest) {
          if (frame_extents_ > 0) set_frame_extents(e.xmaprequest.window);
          XMapWindow(dpy_, e.xmaprequest.window);
        }
        if (e.type == ConfigureRequest) answer(e.xconfigurerequest);
      }
      XFlush(dpy_);
      ::poll(&p, 1, 20);
    }
  }

  void answer(const XConfigureRequestEvent& r) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned int w = 0, h = 0, border = 0, depth = 0;
    if (!XGetGeometry(dpy_, r.window, &root, &x, &y, &w, &h, &border, &depth)) return;
    WindowGeometry asked{(r.value_mask & CWX) ? r.x : x, (r.value_mask & CWY) ? r.y : y,
                         (r.value_mask & CWWidth) ? r.width : static_cast<int>(w),
                         (r.value_mask & CWHeight) ? r.height : static_cast<int>(h)};
    const WindowGeometry to = rule_(asked);
    XWindowChanges c{};
    c.x = to.x, c.y = to.y, c.width = std::max(1, to.width), c.height = std::max(1, to.height);
    c.sibling = r.above, c.stack_mode = r.detail;
    unsigned int mask = CWX | CWY | CWWidth | CWHeight;
    if (r.value_mask & CWStackMode) mask |= CWStackMode | ((r.value_mask & CWSibling) ? CWSibling : 0);
    XConfigureWindow(dpy_, r.window, mask, &c);
    XEvent notice{};
    notice.xconfigure.type = ConfigureNotify;
    notice.xconfigure.event = notice.xconfigure.window = r.window;
    notice.xconfigure.x = to.x, notice.xconfigure.y = to.y;
    notice.xconfigure.width = c.width, notice.xconfigure.height = c.height;
    notice.xconfigure.border_width = static_cast<int>(border);
    XSendEvent(dpy_, r.window, False, StructureNotifyMask, &notice);
    ++requests_;
  }

  // A window-manager check window and the list of supported hints, which is what makes
  // GDK believe _NET_FRAME_EXTENTS.
  void announce_frame_extents() {
    const Window root = DefaultRootWindow(dpy_);
    const Window check = XCreateSimpleWindow(dpy_, root, -10, -10, 1, 1, 0, 0, 0);
    const Atom check_atom = XInternAtom(dpy_, "_NET_SUPPORTING_WM_CHECK", False);
    XChangeProperty(dpy_, check, check_atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
    XChangeProperty(dpy_, root, check_atom, XA_WINDOW, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&check), 1);
    const Atom name = XInternAtom(dpy_, "_NET_WM_NAME", False);
    const char kName[] = "scripted";
    XChangeProperty(dpy_, check, name, XInternAtom(dpy_, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(kName), sizeof kName - 1);
    const Atom supported[] = {XInternAtom(dpy_, "_NET_FRAME_EXTENTS", False), name, check_atom};
    XChangeProperty(dpy_, root, XInternAtom(dpy_, "_NET_SUPPORTED", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(supported), 3);
  }
  void set_frame_extents(Window w) {
    const long extents[] = {frame_extents_, frame_extents_, frame_extents_, frame_extents_};
    XChangeProperty(dpy_, w, XInternAtom(dpy_, "_NET_FRAME_EXTENTS", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(extents), 4);
  }

  Display* dpy_ = nullptr;
  Rule rule_;
  int frame_extents_ = 0;
  std::atomic<int> requests_{0};
  std::jthread thread_;
};

}  // namespace quillmoth::testing
