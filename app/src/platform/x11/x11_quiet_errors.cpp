/*
 * Installs one process-wide Xlib error handler that swallows errors of registered connections,
 * counting the BadAccess ones, and passes the others to the handler that was there before.
 */
#include "platform/x11/x11_quiet_errors.h"

#include <atomic>
#include <mutex>
#include <set>

#include <X11/Xlib.h>
#include <X11/Xproto.h>

namespace quillmoth::platform::x11 {

namespace {

std::mutex g_mutex;
std::set<Display*> g_ours;
XErrorHandler g_previous = nullptr;
std::atomic<int> g_bad_access{0};

int handler(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(g_mutex);
    if (g_ours.contains(d)) {
      if (e->error_code == BadAccess) ++g_bad_access;
      return 0;
    }
  }
  return g_previous ? g_previous(d, e) : 0;
}

}  // namespace

void quiet_errors_on(Display* dpy) {
  std::lock_guard lock(g_mutex);
  XErrorHandler old = XSetErrorHandler(handler);
  // On a second call the old handler is ours already; storing it would make handler() call itself
  // without end.
  if (old != handler) g_previous = old;
  g_ours.insert(dpy);
}

void forget_errors_on(Display* dpy) {
  std::lock_guard lock(g_mutex);
  g_ours.erase(dpy);
}

int bad_access_errors() { return g_bad_access.load(); }

}  // namespace quillmoth::platform::x11
