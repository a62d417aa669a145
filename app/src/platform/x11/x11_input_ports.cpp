/*
 * Answers questions about the window in front and synthesises key events, each port over an X
 * connection of its own that it closes when destroyed. Both factories connect through open(),
 * which registers the connection for quiet errors, so a request about a window that has just gone
 * gives an empty answer where Xlib's default handler would end the process. The methods that use a
 * connection take their object's mutex, so calls from different threads take turns on it. Focus
 * questions go from window to process id and from there to the accessibility reader.
 */
#include "platform/x11/x11_input_ports.h"

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/atspi/atspi_focus.h"
#include "platform/x11/x11_global_keyboard.h"
#include "platform/x11/x11_keycodes.h"
#include "platform/x11/x11_quiet_errors.h"

// Xlib's macros (None, Bool, Status) must come after every C++ header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

namespace quillmoth::platform {

namespace {

// Reads one property as 32-bit items; empty when absent.
std::vector<unsigned long> long_property(Display* dpy, Window w, Atom name, Atom type) {
  // Xlib hands back format 32 items as an array of C longs, 8 bytes each on 64-bit Linux, so the
  // buffer must be read as unsigned long and not as a 32-bit type. At most 1024 items are read. A
  // property of another type than asked for comes back with a count of zero and so also gives an
  // empty vector.
  std::vector<unsigned long> out;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, name, 0, 1024, False, type, &actual, &format, &count, &after, &data) == Success &&
      data && format == 32) {
    auto* items = reinterpret_cast<unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

class X11ForegroundProbe final : public ForegroundProbe {
 public:
  X11ForegroundProbe(Display* dpy, std::filesystem::path proc, bool sees_all)
      : dpy_(dpy), proc_(std::move(proc)), sees_all_(sees_all) {
    root_ = DefaultRootWindow(dpy_);
  }
  // The connection is unregistered before it is closed: the registry goes by pointer, and a later
  // connection could be given the same address.
  ~X11ForegroundProbe() override {
    x11::forget_errors_on(dpy_);
    XCloseDisplay(dpy_);
  }

  std::uint64_t foreground_window() override {
    std::lock_guard lock(mutex_);
    auto items = long_property(dpy_, root_, atom("_NET_ACTIVE_WINDOW"), XA_WINDOW);
    return items.empty() ? 0 : items.front();
  }
  bool sees_every_window() override { return sees_all_; }
  std::uint32_t window_pid(std::uint64_t window) override {
    if (!window) return 0;
    std::lock_guard lock(mutex_);
    auto items = long_property(dpy_, static_cast<Window>(window), atom("_NET_WM_PID"), XA_CARDINAL);
    return items.empty() ? 0 : static_cast<std::uint32_t>(items.front());
  }
  // Reads only the proc tree, never the connection, so it takes no lock.
  std::optional<std::string> process_image_name(std::uint32_t pid) override {
    if (pid == 0) return std::nullopt;
    std::error_code ec;
    auto dir = proc_ / std::to_string(pid);
    auto target = std::filesystem::read_symlink(dir / "exe", ec);
    if (!ec) {
      // The suffix is 10 characters with its leading space: "editor (deleted)" has 16 and is cut
      // to the 6 of "editor".
      std::string name = target.filename().string();
      // A program replaced on disk while it runs reads "name (deleted)".
      if (name.ends_with(" (deleted)")) name.resize(name.size() - 10);
      if (!name.empty()) return name;
    }
    // Another user's process: its short name is still readable.
    std::ifstream comm(dir / "comm");
    // The kernel cuts this name to 15 characters, so a long program name arrives shortened here
    // but whole from the exe link.
    std::string name;
    if (std::getline(comm, name) && !name.empty()) return name;
    return std::nullopt;
  }
  std::optional<std::string> window_class(std::uint64_t window) override {
    if (!window) return std::nullopt;
    std::lock_guard lock(mutex_);
    XClassHint hint{};
    if (!XGetClassHint(dpy_, static_cast<Window>(window), &hint)) return std::nullopt;
    // Xlib allocates both strings of the hint and the caller must free them, so the class is
    // copied out first and the unused name is freed too.
    std::optional<std::string> out;
    if (hint.res_class) out = std::string(hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return out;
  }
  bool is_shell_surface(std::uint64_t window) override {
    if (!window) return false;
    std::lock_guard lock(mutex_);
    Atom dock = atom("_NET_WM_WINDOW_TYPE_DOCK"), desktop = atom("_NET_WM_WINDOW_TYPE_DESKTOP");
    // The type property is a list in order of preference; a dock or desktop entry at any place in
    // it counts.
    for (unsigned long t : long_property(dpy_, static_cast<Window>(window), atom("_NET_WM_WINDOW_TYPE"), XA_ATOM))
      if (t == dock || t == desktop) return true;
    return false;
  }
  // Works in three steps: find a point (the window's centre, or the pointer when there is no
  // window), choose the monitor nearest to it, then cut that monitor down to the window manager's
  // work area. Edges are in root coordinates, with right and bottom exclusive.
  std::optional<WorkArea> work_area(std::uint64_t window) override {
    std::lock_guard lock(mutex_);
    int px = 0, py = 0;
    if (window) {
      XWindowAttributes attrs;
      Window child;
      if (!XGetWindowAttributes(dpy_, static_cast<Window>(window), &attrs)) return std::nullopt;
      // The window's own x and y are relative to its parent, often a window manager's frame, so
      // the centre is translated to the root instead of being added up from the attributes.
      XTranslateCoordinates(dpy_, static_cast<Window>(window), root_, attrs.width / 2, attrs.height / 2, &px, &py,
                            &child);
    } else {
      Window r, c;
      int wx, wy;
      unsigned mask;
      // The query is false when the pointer is on another screen; the origin then stands in for
      // it.
      if (!XQueryPointer(dpy_, root_, &r, &c, &px, &py, &wx, &wy, &mask)) px = py = 0;
    }
    // The monitor nearest the point.
    int n = 0;
    XRRMonitorInfo* mons = XRRGetMonitors(dpy_, root_, True, &n);
    // Without any monitor reported, the whole screen is the starting area.
    WorkArea area{0, 0, DisplayWidth(dpy_, DefaultScreen(dpy_)), DisplayHeight(dpy_, DefaultScreen(dpy_))};
    long best = -1;
    for (int i = 0; i < n; ++i) {
      const auto& m = mons[i];
      // Distance to the monitor's nearest pixel, 0 when the point is within its span: on a monitor
      // at x 0 and 1920 wide, px 2000 gives 2000 - 1919 = 81. Squares are enough for comparing,
      // and on a tie the earlier monitor stays.
      long dx = px < m.x ? m.x - px : (px >= m.x + m.width ? px - (m.x + m.width - 1) : 0);
      long dy = py < m.y ? m.y - py : (py >= m.y + m.height ? py - (m.y + m.height - 1) : 0);
      long d = dx * dx + dy * dy;
      if (best < 0 || d < best) {
        best = d;
        area = {m.x, m.y, m.x + m.width, m.y + m.height};
      }
    }
    if (mons) XRRFreeMonitors(mons);
    // The window manager's work area (panels and docks left out) of the current desktop.
    auto desktop = long_property(dpy_, root_, atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL);
    auto areas = long_property(dpy_, root_, atom("_NET_WORKAREA"), XA_CARDINAL);
    std::size_t d = desktop.empty() ? 0 : desktop.front();
    // Each desktop has four values (x, y, width, height), so desktop 1 uses items 4 to 7 and needs
    // a list of at least 8. A shorter list leaves the monitor's full area.
    if (areas.size() >= (d + 1) * 4) {
      long l = static_cast<long>(areas[d * 4]), t = static_cast<long>(areas[d * 4 + 1]);
      long r = l + static_cast<long>(areas[d * 4 + 2]), b = t + static_cast<long>(areas[d * 4 + 3]);
      // The work area spans all monitors, so only its overlap with the chosen one counts: a
      // monitor of 0,0 to 1920,1080 and a work area at 0,30 sized 3840 by 1050 give 0,30 to
      // 1920,1080.
      WorkArea cut{static_cast<std::int32_t>(std::max<long>(area.left, l)),
                   static_cast<std::int32_t>(std::max<long>(area.top, t)),
                   static_cast<std::int32_t>(std::min<long>(area.right, r)),
                   static_cast<std::int32_t>(std::min<long>(area.bottom, b))};
      // Where the two do not overlap, the full monitor is kept, so an empty or inverted area is
      // not returned.
      if (cut.right > cut.left && cut.bottom > cut.top) area = cut;
    }
    return area;
  }
  // X11 knows nothing of the controls inside another program's window; the program's
  // accessibility tree does, when it is on the accessibility bus.
  FocusFacts focus_facts(std::uint64_t window) override {
    // window_pid() takes and releases the mutex itself. It is not recursive, so this method must
    // not hold it here.
    auto focused = focus_.focused_in(window_pid(window));
    return focused ? atspi::focus_facts_of(*focused) : FocusFacts{};
  }

 private:
  // Creates the atom if the server does not know it yet; a lookup under it then simply finds no
  // property.
  Atom atom(const char* name) { return XInternAtom(dpy_, name, False); }

  Display* dpy_;
  std::filesystem::path proc_;
  bool sees_all_;
  Window root_;
  std::mutex mutex_;
  atspi::FocusReader focus_;
};

class X11KeySynthesizer final : public KeySynthesizer {
 public:
  X11KeySynthesizer(Display* dpy, std::shared_ptr<InjectedKeys> own) : dpy_(dpy), own_(std::move(own)) {}
  ~X11KeySynthesizer() override {
    x11::forget_errors_on(dpy_);
    XCloseDisplay(dpy_);
  }

  bool key_held(std::uint16_t vk) override {
    std::lock_guard lock(mutex_);
    char keys[32];
    XQueryKeymap(dpy_, keys);
    // A generic Shift, Ctrl or Alt is held when either side is. It has to be split here, since
    // keycode_of_vk() maps the generic codes to the left key alone.
    std::vector<std::uint16_t> vks = {vk};
    if (vk == 0x10) vks = {0xA0, 0xA1};
    if (vk == 0x11) vks = {0xA2, 0xA3};
    if (vk == 0x12) vks = {0xA4, 0xA5};
    for (std::uint16_t v : vks) {
      unsigned code = x11::keycode_of_vk(v);
      // The keymap is 256 bits, one for each key code, lowest bit first: code 37 is bit 5 of byte
      // 4.
      if (code && code < 256 && (keys[code / 8] & (1 << (code % 8)))) return true;
    }
    return false;
  }

  // Stops at the first key that has no key code or is refused, and returns how many went out
  // before it, so a result below keys.size() means the rest was not sent.
  std::size_t send(const std::vector<SynthKey>& keys) override {
    std::lock_guard lock(mutex_);
    std::size_t sent = 0;
    for (const auto& k : keys) {
      unsigned code = keycode_for(k.vk);
      if (!code) break;
      // Must come before the event is sent: the observer reads on another connection and may see
      // the key before this call returns.
      if (own_) own_->expect(code, k.down);
      if (!XTestFakeKeyEvent(dpy_, code, k.down ? True : False, CurrentTime)) break;
      ++sent;
    }
    // Waits until the server has processed the queued events, not just until they are written out.
    XSync(dpy_, False);
    return sent;
  }

 private:
  // A letter must type that letter whatever the layout; everything else goes by position.
  unsigned keycode_for(std::uint16_t vk) {
    // With 'A' this finds key code 38 on a US layout but 24 on a French one. It is 0 when no key
    // of the layout gives the letter, which ends send().
    if (vk >= 'A' && vk <= 'Z') return XKeysymToKeycode(dpy_, XK_a + (vk - 'A'));
    return x11::keycode_of_vk(vk);
  }

  Display* dpy_;
  std::shared_ptr<InjectedKeys> own_;
  std::mutex mutex_;
};

Display* open(const char* display) {
  Display* dpy = XOpenDisplay(display);
  if (dpy) x11::quiet_errors_on(dpy);
  return dpy;
}

}  // namespace

std::unique_ptr<ForegroundProbe> make_x11_foreground_probe(const char* display, std::filesystem::path proc_root) {
  Display* dpy = open(display);
  if (!dpy) return nullptr;
  // Through Xwayland the native clients of the session are out of sight.
  return std::make_unique<X11ForegroundProbe>(dpy, std::move(proc_root), !wayland_session());
}

std::unique_ptr<KeySynthesizer> make_x11_key_synthesizer(std::shared_ptr<InjectedKeys> own_keys, const char* display) {
  Display* dpy = open(display);
  if (!dpy) return nullptr;
  int ev, err, major, minor;
  // Past this point the synthesizer's destructor does the clean-up; on this early exit it has to
  // be done by hand, in the same order.
  if (!XTestQueryExtension(dpy, &ev, &err, &major, &minor)) {
    x11::forget_errors_on(dpy);
    XCloseDisplay(dpy);
    return nullptr;
  }
  return std::make_unique<X11KeySynthesizer>(dpy, std::move(own_keys));
}

}  // namespace quillmoth::platform
