/*
 * Observes key presses and releases across an X display through the RECORD extension, and grabs
 * chosen chords or the whole keyboard when asked. One connection carries the recorded stream, the
 * other the requests, the grabs and the grabbed keys. start() opens both and begins a thread whose
 * loop applies wanted changes, reads recorded keys and then sleeps in poll. The setters only store
 * what is wanted and wake that thread. Recorded keys pass through intercept to observed, which
 * tracks the modifiers and calls the observer. stop() joins the thread before it closes the
 * connections.
 */
#include "platform/x11/x11_global_keyboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/service_thread.h"
#include "base/util/log.h"
#include "platform/x11/x11_keycodes.h"
#include "platform/x11/x11_quiet_errors.h"

namespace quillmoth::platform {
// Xlib defines Status as a macro: the port's result type under another name.
using PortStatus = Status;
}  // namespace quillmoth::platform

// Xlib's macros (None, Bool, Status) must come after every C++ header.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>
#include <X11/keysym.h>

namespace quillmoth::platform {

namespace {

// Key codes of the eight modifier keys, in the bit order of ObservedKey::held.
constexpr unsigned kModifierKeycodes[8] = {37, 105, 64, 108, 50, 62, 133, 134};

class X11GlobalKeyboard final : public GlobalKeyboard {
 public:
  X11GlobalKeyboard(std::shared_ptr<InjectedKeys> own, std::optional<std::string> display)
      : own_(std::move(own)), display_(std::move(display)) {}
  ~X11GlobalKeyboard() override { stop(); }

  PortStatus start(KeyObserver on_key) override {
    if (thread_.joinable()) return fail("the key observer is already running");
    const char* name = display_ ? display_->c_str() : nullptr;
    // The connection on which a context is enabled is taken up by the recorded data, so grabs and
    // other requests need a second one.
    ctrl_ = XOpenDisplay(name);
    data_ = XOpenDisplay(name);
    if (!ctrl_ || !data_) {
      close_displays();
      return fail("cannot open the X display");
    }
    x11::quiet_errors_on(ctrl_);
    x11::quiet_errors_on(data_);
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(ctrl_, &major, &minor)) {
      close_displays();
      return fail("the X server has no RECORD extension");
    }
    XRecordRange* range = XRecordAllocRange();
    if (!range) {
      close_displays();
      return fail("cannot allocate a RECORD range");
    }
    // KeyPress is 2 and KeyRelease is 3 in the protocol, so this range holds just these two
    // events.
    range->device_events.first = KeyPress;
    range->device_events.last = KeyRelease;
    XRecordClientSpec clients = XRecordAllClients;
    context_ = XRecordCreateContext(ctrl_, 0, &clients, 1, &range, 1);
    XFree(range);
    if (!context_) {
      close_displays();
      return fail("cannot create a RECORD context");
    }
    // The context is created on one connection and enabled on the other; the round trip makes sure
    // the server knows it before the enable request arrives.
    XSync(ctrl_, False);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    read_modifier_map();
    // A modifier that is already down sends no new press, so its bit has to be read from the
    // keyboard state before recording begins.
    seed_held();
    on_key_ = std::move(on_key);
    // This form returns while recording goes on; intercept then gets the keys as
    // XRecordProcessReplies reads them.
    if (!XRecordEnableContextAsync(data_, context_, &X11GlobalKeyboard::intercept, reinterpret_cast<XPointer>(this))) {
      close_displays();
      return fail("cannot enable the RECORD context");
    }
    try {
      thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    } catch (const std::system_error& e) {
      close_displays();
      return fail(e.what());
    }
    return {};
  }

  void stop() override {
    if (thread_.joinable()) {
      thread_.request_stop();
      // While quiet the thread sleeps in poll without a time limit, so a stop request alone would
      // leave the join waiting.
      wake();
      thread_.join();
    }
    close_displays();
  }

  // Replaces the whole list. It may be called before start(): the wish stays marked as dirty and
  // the loop's first pass applies it.
  void set_swallowed_chords(std::vector<SwallowedChord> chords) override {
    {
      std::lock_guard lock(mutex_);
      wanted_chords_ = std::move(chords);
      dirty_ = true;
    }
    wake();
  }

  void set_exclusive(bool on) override {
    {
      std::lock_guard lock(mutex_);
      wanted_exclusive_ = on;
      dirty_ = true;
    }
    wake();
  }

  // Only delivery to the observer pauses; chords and an exclusive grab already in place keep
  // holding their keys.
  void set_quiet(bool on) override {
    quiet_.store(on);
    wake();
  }

 private:
  static void intercept(XPointer closure, XRecordInterceptData* d) {
    auto* self = reinterpret_cast<X11GlobalKeyboard*>(closure);
    // data_len counts four-byte units. The first byte is the event type, whose top bit marks a
    // sent event and is masked off, and the second is the key code.
    if (d->category == XRecordFromServer && d->data_len * 4 >= 2) {
      unsigned type = d->data[0] & 0x7F;
      unsigned code = d->data[1];
      if (type == KeyPress || type == KeyRelease) self->observed(code, type == KeyPress);
    }
    // Blocks of the other categories are the callback's to free as well.
    XRecordFreeData(d);
  }

  void observed(unsigned code, bool down) {
    ObservedKey k;
    k.vk = x11::vk_of_keycode(code);
    k.scan = x11::scan_of_keycode(code);
    k.down = down;
    // Taken before this key changes the bits: left Ctrl pressed alone reports 0, and the next key
    // reports 1.
    k.held = held_;
    k.injected = own_ && own_->consume(code, down);
    for (int bit = 0; bit < 8; ++bit)
      if (kModifierKeycodes[bit] == code) held_ = down ? (held_ | (1u << bit)) : (held_ & ~(1u << bit));
    if (k.vk && on_key_ && !dropping_) on_key_(k);
  }

  void run(std::stop_token stop) {
    name_this_thread("qm-voice-keys");
    pollfd fds[3] = {{ConnectionNumber(data_), POLLIN, 0}, {ConnectionNumber(ctrl_), POLLIN, 0}, {wake_, POLLIN, 0}};
    bool was_quiet = false;
    while (!stop.stop_requested()) {
      apply_wanted();
      const bool quiet = quiet_.load();
      if (was_quiet && !quiet) {
        // Keys held back while nothing listened are old news: flush them and drop them.
        XSync(ctrl_, False);
        dropping_ = true;
        XRecordProcessReplies(data_);
      }
      was_quiet = quiet;
      // While quiet no key is delivered (the modifiers they press or release are still
      // counted, so the held bits are right when listening resumes).
      dropping_ = quiet;
      XRecordProcessReplies(data_);
      dropping_ = false;
      drain_ctrl();
      // The server sends recorded events when it flushes its output, which a quiet
      // desktop may not do for a while: a round trip now and then makes it flush. While
      // nothing listens the thread sleeps until it is woken.
      if (::poll(fds, 3, quiet ? -1 : 100) == 0) XSync(ctrl_, False);
      // One read resets the counter however many wakes came in, and the next pass applies all
      // their changes together. The descriptor is non-blocking, so the read cannot stall the loop.
      if (fds[2].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(wake_, &n, sizeof n);
      }
    }
    // Give back every grab before the connections close.
    std::lock_guard lock(mutex_);
    ungrab_all();
    if (exclusive_) XUngrabKeyboard(ctrl_, CurrentTime);
    exclusive_ = false;
    // Goes out on the control connection because the other is busy recording; the round trip after
    // it waits until the server has handled this and the ungrabs.
    XRecordDisableContext(ctrl_, context_);
    XSync(ctrl_, False);
  }

  // Grabbed keys arrive on the control connection; they were already seen through RECORD.
  void drain_ctrl() {
    // Events left unread would keep the connection readable, and poll would return at once on
    // every pass.
    while (XPending(ctrl_)) {
      XEvent ev;
      XNextEvent(ctrl_, &ev);
      if (ev.type == MappingNotify) {
        XRefreshKeyboardMapping(&ev.xmapping);
        read_modifier_map();
        std::lock_guard lock(mutex_);
        dirty_ = true;
      }
    }
  }

  void apply_wanted() {
    std::lock_guard lock(mutex_);
    if (!dirty_) return;
    dirty_ = false;
    if (wanted_chords_ != grabbed_chords_) {
      ungrab_all();
      grab_all(wanted_chords_);
    }
    if (wanted_exclusive_ != exclusive_) {
      if (wanted_exclusive_) {
        int r = XGrabKeyboard(ctrl_, DefaultRootWindow(ctrl_), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        // The server refuses while another client holds the keyboard. The dirty mark is already
        // cleared, so the next attempt comes only after another change.
        exclusive_ = r == GrabSuccess;
        if (!exclusive_)
          log::write(log::Level::warn, "quillmoth_voice", "could not grab the keyboard for hotkey capture",
                     {{"status", std::to_string(r)}});
      } else {
        XUngrabKeyboard(ctrl_, CurrentTime);
        exclusive_ = false;
      }
    }
    XSync(ctrl_, False);
  }

  // Every X modifier state a chord may be pressed with: one mask per choice of sides
  // for its generic modifiers, each with and without Caps Lock and Num Lock.
  std::vector<unsigned> chord_masks(const SwallowedChord& c) const {
    // Begins with one empty mask, which each modifier group in the chord combines with its
    // options; a group the chord does not name leaves the list as it is.
    std::vector<unsigned> masks = {0};
    for (int group = 0; group < 4; ++group) {
      // Each group owns two neighbouring bits: group 1 has 4 for the left key and 8 for the right.
      unsigned left = 1u << (group * 2), right = 1u << (group * 2 + 1);
      unsigned sides = c.sides & (left | right);
      std::vector<unsigned> options;
      if (sides) {
        // Named sides give a single mask. Where both keys set the same X modifier, the grab itself
        // cannot tell left from right.
        unsigned m = 0;
        if (sides & left) m |= x_mask_[group * 2];
        if (sides & right) m |= x_mask_[group * 2 + 1];
        options = {m};
      } else if (c.generic & (1u << group)) {
        options = {x_mask_[group * 2]};
        // The right key adds a mask only when it sets another modifier, which avoids grabbing the
        // same pair twice.
        if (x_mask_[group * 2 + 1] != x_mask_[group * 2]) options.push_back(x_mask_[group * 2 + 1]);
      } else {
        continue;
      }
      std::vector<unsigned> next;
      for (unsigned m : masks)
        for (unsigned o : options) next.push_back(m | o);
      masks = std::move(next);
    }
    // A grab matches the modifier state exactly, so the locks need masks of their own: Ctrl is 4,
    // and with Caps Lock as 2 and Num Lock as 16 this gives 4, 6, 20 and 22.
    std::vector<unsigned> out;
    for (unsigned m : masks)
      for (unsigned lock : {0u, unsigned(LockMask), num_lock_mask_, num_lock_mask_ | LockMask}) out.push_back(m | lock);
    return out;
  }

  void grab_all(const std::vector<SwallowedChord>& chords) {
    Window root = DefaultRootWindow(ctrl_);
    int before = x11::bad_access_errors();
    for (const auto& c : chords) {
      unsigned code = x11::keycode_of_vk(c.vk);
      if (!code) {
        log::write(log::Level::warn, "quillmoth_voice", "hotkey has no key on this keyboard",
                   {{"vkCode", std::to_string(c.vk)}});
        continue;
      }
      for (unsigned mask : chord_masks(c)) {
        XGrabKey(ctrl_, static_cast<int>(code), mask, root, False, GrabModeAsync, GrabModeAsync);
        grabs_.push_back({code, mask});
      }
    }
    // A refused grab is reported only as a later error, so the round trip must come before the
    // count is read again. One chord can add several, as each mask is a grab of its own.
    XSync(ctrl_, False);
    if (x11::bad_access_errors() != before)
      log::write(log::Level::warn, "quillmoth_voice", "another program holds a hotkey grab",
                 {{"count", std::to_string(x11::bad_access_errors() - before)}});
    // The whole list is noted, including chords without a key or with a refused grab, so an equal
    // list is not tried again.
    grabbed_chords_ = chords;
  }

  void ungrab_all() {
    Window root = DefaultRootWindow(ctrl_);
    // Uses the stored pairs rather than working the masks out again, because the modifier map may
    // have changed since the grab.
    for (auto [code, mask] : grabs_) XUngrabKey(ctrl_, static_cast<int>(code), mask, root);
    grabs_.clear();
    grabbed_chords_.clear();
  }

  // Which X modifier bit each of the eight modifier keys sets, and Num Lock's.
  void read_modifier_map() {
    static constexpr unsigned kFallback[8] = {ControlMask, ControlMask, Mod1Mask, Mod1Mask,
                                              ShiftMask,   ShiftMask,   Mod4Mask, Mod4Mask};
    // These usual values stay for a key the server's map does not list, and for all of them when
    // there is no map.
    for (int i = 0; i < 8; ++i) x_mask_[i] = kFallback[i];
    num_lock_mask_ = Mod2Mask;
    XModifierKeymap* map = XGetModifierMapping(ctrl_);
    if (!map) return;
    KeyCode num_lock = XKeysymToKeycode(ctrl_, XK_Num_Lock);
    for (int mod = 0; mod < 8; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        // The map is eight rows of max_keypermod codes, with 0 for an empty slot. With four per
        // row, Control is row 2 at index 8 to 11, and code 37 found there gives the mask 4.
        KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
        if (!code) continue;
        for (int i = 0; i < 8; ++i)
          if (kModifierKeycodes[i] == code) x_mask_[i] = 1u << mod;
        if (code == num_lock && num_lock) num_lock_mask_ = 1u << mod;
      }
    }
    XFreeModifiermap(map);
  }

  void seed_held() {
    char keys[32];
    XQueryKeymap(ctrl_, keys);
    held_ = 0;
    for (int bit = 0; bit < 8; ++bit) {
      unsigned code = kModifierKeycodes[bit];
      // For right Ctrl, code 105, this tests byte 13, bit 1, and sets bit 1 of held_.
      if (keys[code / 8] & (1 << (code % 8))) held_ |= 1u << bit;
    }
  }

  void wake() {
    // There is nothing to wake before start() or after stop().
    if (wake_ < 0) return;
    std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // Also undoes a start() that failed halfway, so any part may be missing. The context is freed
  // first, while its connection is still open.
  void close_displays() {
    if (ctrl_ && context_) XRecordFreeContext(ctrl_, context_);
    context_ = 0;
    for (Display** d : {&data_, &ctrl_}) {
      if (*d) {
        x11::forget_errors_on(*d);
        XCloseDisplay(*d);
        *d = nullptr;
      }
    }
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

  std::shared_ptr<InjectedKeys> own_;
  std::optional<std::string> display_;
  Display* ctrl_ = nullptr;
  Display* data_ = nullptr;
  XRecordContext context_ = 0;
  int wake_ = -1;
  KeyObserver on_key_;
  std::uint8_t held_ = 0;  // only touched on the observer thread (and before it starts)
  bool dropping_ = false;  // observer thread: keys held back while quiet are being flushed
  std::atomic<bool> quiet_{false};
  unsigned x_mask_[8] = {};
  unsigned num_lock_mask_ = Mod2Mask;

  // Guards the wanted and grabbed state below it, which the setters and the observer thread share;
  // thread_ is outside it.
  std::mutex mutex_;
  std::vector<SwallowedChord> wanted_chords_;
  std::vector<SwallowedChord> grabbed_chords_;
  std::vector<std::pair<unsigned, unsigned>> grabs_;
  bool wanted_exclusive_ = false;
  bool exclusive_ = false;
  bool dirty_ = false;
  std::jthread thread_;
};

}  // namespace

// Either sign is enough, since the session type may be unset; an empty WAYLAND_DISPLAY counts as
// none.
bool wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  if (type && std::strcmp(type, "wayland") == 0) return true;
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  return wl && *wl;
}

Result<std::unique_ptr<GlobalKeyboard>> make_x11_global_keyboard(std::shared_ptr<InjectedKeys> own_keys,
                                                                  const char* display, bool through_xwayland) {
  // Under Wayland an X client is not shown keys typed into native windows, so the caller has to
  // accept Xwayland explicitly. No display is opened here: one that cannot be reached is reported
  // by start().
  if (wayland_session() && !through_xwayland) return fail(kWaylandHotkeysUnavailable);
  std::optional<std::string> name;
  // Copies the name, as start() runs later and the caller's string may be gone by then; a null
  // pointer leaves the choice to $DISPLAY.
  if (display) name = display;
  return std::unique_ptr<GlobalKeyboard>(std::make_unique<X11GlobalKeyboard>(std::move(own_keys), std::move(name)));
}

}  // namespace quillmoth::platform
