/*
 * Reads and steers other programs' windows over one X connection of its own: lists, titles and
 * states come from properties on the root window and on each client, while activation and
 * synthesised keys go out as requests. The factory opens the connection and hands it to the
 * object, which closes it when destroyed. list_windows and window both build their records in
 * describe, which reads the hints through property and looks names up in an atom cache. Each
 * public call that uses the connection holds the one mutex from start to end, so the private
 * helpers take no lock and expect it to be held.
 */
#include "platform/x11/x11_desktop_windows.h"

#include "platform/x11/x11_quiet_errors.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <map>
#include <mutex>

namespace quillmoth::platform {

namespace {

// One property as a list of 32-bit items (longs on the client side), or its bytes.
struct Property {
  std::vector<unsigned long> items;
  std::string bytes;
  // True when the property exists, even if its type is not the one asked for; describe needs this
  // to tell a missing property from an empty one.
  bool present = false;
};

class X11DesktopWindows final : public DesktopWindows {
 public:
  X11DesktopWindows(Display* dpy, std::filesystem::path proc) : dpy_(dpy), proc_(std::move(proc)) {
    root_ = DefaultRootWindow(dpy_);
    x11::quiet_errors_on(dpy_);  // a window that closes while it is read is no fault
  }
  ~X11DesktopWindows() override {
    // Comes before the close, while the handle is still valid.
    x11::forget_errors_on(dpy_);
    XCloseDisplay(dpy_);
  }

  std::vector<DesktopWindow> list_windows() override {
    std::lock_guard lock(mutex_);
    std::vector<DesktopWindow> out;
    for (unsigned long id : property(root_, "_NET_CLIENT_LIST", XA_WINDOW).items)
      if (auto w = describe(id)) out.push_back(*w);
    return out;
  }
  std::optional<DesktopWindow> window(std::uint64_t id) override {
    std::lock_guard lock(mutex_);
    return describe(static_cast<Window>(id));
  }
  std::optional<std::string> process_image_path(std::uint32_t pid) override {
    std::error_code ec;
    // The error-code form keeps a process that has ended, or one whose link may not be read, from
    // throwing. No lock is taken because X is not involved.
    auto target = std::filesystem::read_symlink(proc_ / std::to_string(pid) / "exe", ec);
    if (ec) return std::nullopt;
    return target.string();
  }
  std::optional<std::string> package_family(std::uint32_t) override { return std::nullopt; }

  void activate(std::uint64_t id, bool restore) override {
    std::lock_guard lock(mutex_);
    Window w = static_cast<Window>(id);
    // Mapping a minimised window is the X way to restore it, so this goes out ahead of the
    // activation message.
    if (restore) XMapRaised(dpy_, w);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = 2;  // a pager-like request: window managers honour it
    ev.xclient.data.l[1] = CurrentTime;
    // Sent to the root window with these masks, the message reaches the window manager, which may
    // act later or not at all: foreground() can still give the old window right after.
    XSendEvent(dpy_, root_, False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
    XFlush(dpy_);
  }
  std::uint64_t foreground() override {
    std::lock_guard lock(mutex_);
    auto p = property(root_, "_NET_ACTIVE_WINDOW", XA_WINDOW);
    return p.items.empty() ? 0 : p.items.front();
  }
  bool key_down(const std::string& key) override {
    std::lock_guard lock(mutex_);
    char keys[32];
    // One bit for each of 256 key codes: code 37 is byte 4, bit 5.
    XQueryKeymap(dpy_, keys);
    for (KeySym sym : keysyms(key)) {
      KeyCode code = XKeysymToKeycode(dpy_, sym);
      if (code && (keys[code / 8] & (1 << (code % 8)))) return true;
    }
    return false;
  }
  int send_keys(const std::vector<std::pair<std::string, bool>>& events) override {
    std::lock_guard lock(mutex_);
    int sent = 0;
    for (const auto& [key, down] : events) {
      auto syms = keysyms(key);
      KeyCode code = syms.empty() ? 0 : XKeysymToKeycode(dpy_, syms.front());
      // The last argument is a delay, and CurrentTime is 0, so the keys follow without a pause.
      // The first key that cannot be sent ends the loop: with an unknown second name the result is
      // 1.
      if (!code || !XTestFakeKeyEvent(dpy_, code, down ? True : False, CurrentTime)) break;
      ++sent;
    }
    XFlush(dpy_);
    return sent;
  }

 private:
  static std::vector<KeySym> keysyms(const std::string& key) {
    // The left key comes first because send_keys uses only the front one, while key_down accepts
    // either side.
    if (key == "ctrl") return {XK_Control_L, XK_Control_R};
    if (key == "shift") return {XK_Shift_L, XK_Shift_R};
    if (key == "alt") return {XK_Alt_L, XK_Alt_R};
    if (key == "super_l") return {XK_Super_L};
    if (key == "super_r") return {XK_Super_R};
    if (key == "k") return {XK_k};
    return {};
  }

  Atom atom(const char* name) {
    // An atom keeps its value while the server runs, so entries never expire and each name costs
    // one round trip.
    auto it = atoms_.find(name);
    if (it != atoms_.end()) return it->second;
    Atom a = XInternAtom(dpy_, name, False);
    atoms_[name] = a;
    return a;
  }

  Property property(Window w, const char* name, Atom type) {
    Property p;
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in four-byte units, so at most 256 KiB of a property is read.
    if (XGetWindowProperty(dpy_, w, atom(name), 0, 1 << 16, False, type, &actual, &format, &count, &after, &data) !=
            Success ||
        actual == None) {
      if (data) XFree(data);
      return p;
    }
    p.present = true;
    if (format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      p.items.assign(items, items + count);
    } else if (format == 8) {
      p.bytes.assign(reinterpret_cast<char*>(data), count);
    }
    XFree(data);
    return p;
  }

  bool has_atom(const Property& p, const char* name) {
    Atom a = atom(name);
    return std::find(p.items.begin(), p.items.end(), a) != p.items.end();
  }

  std::optional<DesktopWindow> describe(Window w) {
    // A window that disappears meanwhile makes these calls fail: it is then not listed.
    XWindowAttributes attrs;
    Status alive = XGetWindowAttributes(dpy_, w, &attrs);
    std::optional<DesktopWindow> out;
    if (alive) {
      DesktopWindow d;
      d.id = w;
      auto pid = property(w, "_NET_WM_PID", XA_CARDINAL);
      d.pid = pid.items.empty() ? 0 : static_cast<std::uint32_t>(pid.items.front());
      XClassHint hint{};
      // Xlib allocates both strings for the caller, so the unused instance name has to be freed
      // too.
      if (XGetClassHint(dpy_, w, &hint)) {
        if (hint.res_class) d.window_class = hint.res_class;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
      auto name = property(w, "_NET_WM_NAME", atom("UTF8_STRING"));
      // Programs without the UTF-8 title may store the older one in another encoding, so its type
      // is left open and its bytes are kept as they are.
      if (!name.present) name = property(w, "WM_NAME", AnyPropertyType);
      d.title = name.bytes;
      auto state = property(w, "_NET_WM_STATE", XA_ATOM);
      d.minimized = has_atom(state, "_NET_WM_STATE_HIDDEN");
      // A minimised window is usually unmapped; counting it as visible keeps it apart from one
      // that is merely hidden.
      d.visible = attrs.map_state == IsViewable || d.minimized;
      Window owner = None;
      d.owned = XGetTransientForHint(dpy_, w, &owner) && owner != None;
      auto types = property(w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
      d.tool_window = has_atom(types, "_NET_WM_WINDOW_TYPE_UTILITY") || has_atom(types, "_NET_WM_WINDOW_TYPE_TOOLBAR") ||
                      has_atom(types, "_NET_WM_WINDOW_TYPE_DOCK") || has_atom(types, "_NET_WM_WINDOW_TYPE_SPLASH");
      auto actions = property(w, "_NET_WM_ALLOWED_ACTIONS", XA_ATOM);
      // Without a list of allowed actions the window is taken to be maximizable; a list that lacks
      // the action says it is not.
      d.maximizable = !actions.present || has_atom(actions, "_NET_WM_ACTION_MAXIMIZE_HORZ");
      out = d;
    }
    return out;
  }

  std::mutex mutex_;
  Display* dpy_;
  Window root_;
  std::filesystem::path proc_;
  std::map<std::string, Atom> atoms_;
};

}  // namespace

std::unique_ptr<DesktopWindows> make_x11_desktop_windows(const char* display, std::filesystem::path proc_root) {
  Display* dpy = XOpenDisplay(display);
  if (!dpy) return nullptr;
  return std::make_unique<X11DesktopWindows>(dpy, std::move(proc_root));
}

}  // namespace quillmoth::platform
