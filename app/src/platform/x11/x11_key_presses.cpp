/*
 * Keeps a table of which keys are down and since when, filled by a reader thread from raw key
 * events and queried by callers who can wait for a change. open() selects the events while it
 * alone has the connection and then hands it to the object, whose thread is its only reader until
 * the destructor has joined it. The table is shared under a mutex, and each recorded change wakes
 * all waiting callers to test their condition again.
 */
#include "platform/x11/x11_key_presses.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "base/service_thread.h"
#include "platform/x11/x11_keycodes.h"
#include "platform/x11/x11_quiet_errors.h"

// Xlib's macros (None, Bool, Status) must come after every C++ header.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace quillmoth::platform::x11 {

namespace {

using Clock = std::chrono::steady_clock;

class XiKeyPresses final : public X11KeyPresses {
 public:
  XiKeyPresses(Display* dpy, int opcode) : dpy_(dpy), opcode_(opcode), wake_(::eventfd(0, EFD_CLOEXEC)) {
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }
  ~XiKeyPresses() override {
    // The order matters: the thread sleeps in poll() without a timeout, so the stop request alone
    // would not wake it. The eventfd stays readable once written, so a write just before poll() is
    // not lost. Only after the join may the descriptor and the connection be closed.
    thread_.request_stop();
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
    forget_errors_on(dpy_);
    XCloseDisplay(dpy_);
  }

  bool pressed_within(std::uint16_t vk, std::chrono::milliseconds fresh, std::chrono::milliseconds wait) override {
    const unsigned code = keycode_of_vk(vk);
    if (code == 0 || code >= keys_.size()) return false;
    std::unique_lock lock(mutex_);
    // The condition is tested at once, after each wake-up and at the timeout, so a wait of 0 ms is
    // a plain query. A key down for 300 ms fails a `fresh` of 200 ms.
    return changed_.wait_for(lock, wait, [&] {
      const Key& k = keys_[code];
      return k.down && Clock::now() - k.since <= fresh;
    });
  }

  bool released_within(std::uint16_t vk, std::chrono::milliseconds wait) override {
    const unsigned code = keycode_of_vk(vk);
    // A key without a position can never be seen down, so it counts as released at once, where
    // pressed_within() answers false.
    if (code == 0 || code >= keys_.size()) return true;
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return !keys_[code].down; });
  }

 private:
  struct Key {
    bool down = false;
    // When the last press or release was read here, by the local steady clock and not the server's
    // event time.
    Clock::time_point since;
  };

  void run(std::stop_token stop) {
    name_this_thread("qm-key-presses");
    pollfd fds[2] = {{ConnectionNumber(dpy_), POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop.stop_requested()) {
      // The queue is emptied before each poll(): Xlib may already have read events from the socket
      // into its own queue, and poll() would not report those.
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        XGenericEventCookie* cookie = &ev.xcookie;
        // Event data is fetched last, so that each successful fetch reaches XFreeEventData below;
        // the events skipped here hold none.
        if (cookie->type != GenericEvent || cookie->extension != opcode_ || !XGetEventData(dpy_, cookie)) continue;
        if (cookie->evtype == XI_RawKeyPress || cookie->evtype == XI_RawKeyRelease) {
          const auto* raw = static_cast<const XIRawEvent*>(cookie->data);
          // A held key's repeats are no new press.
          if (!(raw->flags & XIKeyRepeat)) seen(static_cast<unsigned>(raw->detail), cookie->evtype == XI_RawKeyPress);
        }
        XFreeEventData(dpy_, cookie);
      }
      ::poll(fds, 2, -1);
    }
  }

  void seen(unsigned code, bool down) {
    if (code >= keys_.size()) return;
    {
      std::lock_guard lock(mutex_);
      // A press while seen down follows a release this server never saw: it is the new one.
      keys_[code] = {down, Clock::now()};
    }
    changed_.notify_all();
  }

  Display* const dpy_;
  const int opcode_;
  const int wake_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Indexed by X key code, which is at most 255.
  std::array<Key, 256> keys_{};
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<X11KeyPresses>> X11KeyPresses::open(const char* display) {
  Display* dpy = XOpenDisplay(display);
  if (!dpy) return fail("cannot open the X display");
  quiet_errors_on(dpy);
  int opcode = 0, event = 0, error = 0;
  int major = 2, minor = 2;
  if (!XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error) ||
      XIQueryVersion(dpy, &major, &minor) != Success) {
    forget_errors_on(dpy);
    XCloseDisplay(dpy);
    return fail("the X server has no XInput 2.2");
  }
  // Raw events can be selected only on a root window. The sync makes sure that the server has the
  // selection before open() returns, so a key pressed right afterwards is not missed.
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawKeyPress);
  XISetMask(bits, XI_RawKeyRelease);
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(dpy, DefaultRootWindow(dpy), &mask, 1);
  XSync(dpy, False);
  return std::unique_ptr<X11KeyPresses>(new XiKeyPresses(dpy, opcode));
}

}  // namespace quillmoth::platform::x11
