/*
 * Turns a virtual key into its key code and asks a short-lived X connection for the names of the
 * keysyms there.
 */
#include "platform/x11/x11_layout_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "platform/x11/x11_keycodes.h"

namespace quillmoth::platform::x11 {

namespace {

// `level` 0 is the plain key and 1 the shifted one. The name belongs to Xlib and is copied, not
// freed.
std::string name_of(Display* dpy, KeyCode code, int level) {
  const KeySym sym = XkbKeycodeToKeysym(dpy, code, 0, level);
  if (sym == NoSymbol) return {};
  const char* name = XKeysymToString(sym);
  return name ? name : "";
}

}  // namespace

std::pair<std::string, std::string> layout_keysyms(std::uint16_t vk, const char* display) {
  const std::uint32_t code = keycode_of_vk(vk);
  if (code == 0 || code > 255) return {};
  Display* dpy = XOpenDisplay(display);
  if (!dpy) return {};
  std::pair<std::string, std::string> out{name_of(dpy, static_cast<KeyCode>(code), 0),
                                          name_of(dpy, static_cast<KeyCode>(code), 1)};
  XCloseDisplay(dpy);
  return out;
}

}  // namespace quillmoth::platform::x11
