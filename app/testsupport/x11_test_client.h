// The test side of the display tests that start the real program: a child program ended
// when its owner goes, the test's own connection to the display, a wait for a condition
// and the search for a window by its title and for the app's panel.
// Include it after the other headers: Xlib defines macros (Status, None, Bool) they trip over.
#pragma once

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <signal.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quillmoth::testing {

// A child program, ended (SIGTERM, then reaped) when the owner goes, so a failed
// assertion leaves no program behind holding the test's output open.
class ChildProgram {
 public:
  // With `stderr_file` the program's standard error goes to that file (made anew).
  explicit ChildProgram(const std::vector<std::string>& argv, const std::filesystem::path& stderr_file = {}) {
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stderr_file.empty())
      posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid_, a[0], &actions, nullptr, a.data(), environ) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProgram() { end(); }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  bool still_running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Whether it has ended; its exit status then goes to `status`.
  bool ended(int& status) {
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = 0;
    return true;
  }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// The test's own display connection. Windows of the program under test come and go while
// the test walks the tree; Xlib's default handler would end the test process on the
// first such BadWindow, so errors on this connection are ignored (a failed call answers 0).
inline Display* open_test_display() {
  Display* dpy = XOpenDisplay(nullptr);
  if (dpy) XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  return dpy;
}

// Polls `done` every 50 ms until it holds (true) or `limit` has passed (false).
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The first viewable window at or under `w` whose UTF-8 title (_NET_WM_NAME; WM_NAME may
// carry another encoding for Chinese text) is `title`; 0 when there is none.
inline Window find_titled_window(Display* dpy, Window w, const std::string& title) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable) {
    Atom net_name = XInternAtom(dpy, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long count = 0, rest = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(dpy, w, net_name, 0, 1024, False, utf8, &type, &format, &count, &rest, &value) == Success &&
        value) {
      std::string name(reinterpret_cast<char*>(value), count);
      XFree(value);
      if (name == title) return w;
    }
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) found = find_titled_window(dpy, children[i], title);
    if (children) XFree(children);
  }
  return found;
}

// Sends the client message `type` about `w`, with `first` and the time as its data, to
// `to` (the window itself or the root, where the window manager takes it) under `mask`.
inline void send_client_message(Display* dpy, Window to, Window w, const char* type, long first, long mask) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = first;
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, to, False, mask, &e);
  XFlush(dpy);
}

// A top-level window and its place on the screen.
struct WindowFrame {
  Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
};

// The viewable top-level window of the app's panel at or under `w`: class "quillmoth_ai",
// title "Quillmoth".
inline std::optional<WindowFrame> find_panel(Display* dpy, Window w) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(dpy, w, &attrs) && attrs.map_state == IsViewable) {
    XClassHint hint{};
    char* name = nullptr;
    bool ours = false;
    if (XGetClassHint(dpy, w, &hint)) {
      ours = hint.res_name && std::string(hint.res_name) == "quillmoth_ai";
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (ours && XFetchName(dpy, w, &name) && name) {
      ours = std::string(name) == "Quillmoth";
      XFree(name);
    } else {
      ours = false;
    }
    if (ours) {
      WindowFrame f{w, 0, 0, attrs.width, attrs.height};
      Window child;
      XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &f.x, &f.y, &child);
      return f;
    }
  }
  Window root, parent, *children = nullptr;
  unsigned int n = 0;
  std::optional<WindowFrame> found;
  if (XQueryTree(dpy, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) found = find_panel(dpy, children[i]);
    if (children) XFree(children);
  }
  return found;
}

inline std::optional<WindowFrame> panel_frame(Display* dpy) {
  XSync(dpy, False);
  return find_panel(dpy, DefaultRootWindow(dpy));
}

}  // namespace quillmoth::testing
