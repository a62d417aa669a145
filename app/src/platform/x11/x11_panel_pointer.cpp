/*
 * Restacks a window and locates the pointer by asking the server directly, on a connection that
 * the caller owns. The pointer query combines three answers: the position relative to the window,
 * the top-level window under the pointer, and the window's input shape. Both window questions
 * allow for a window manager that has put the window inside a frame of its own.
 */
#include "platform/x11/x11_panel_pointer.h"

#include <X11/Xatom.h>
#include <X11/extensions/shape.h>
#include <X11/extensions/Xrandr.h>

#include <string_view>

namespace quillmoth::platform {

namespace {

// The child of the root that holds `window`: the window manager's frame, or the window.
Window top_level_of(Display* dpy, Window window) {
  // Climbs from parent to parent until the next one is the root: for a client in a frame, the
  // second round returns the frame. Gives 0 when a window on the way is gone or the root is not
  // reached in 16 steps.
  Window w = window;
  for (int depth = 0; depth < 16; ++depth) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
    if (children) XFree(children);
    if (parent == root || parent == 0) return w;
    w = parent;
  }
  return 0;
}

}  // namespace

void raise_above_others(Display* dpy, Window window) {
  const Window root = DefaultRootWindow(dpy);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, rest = 0;
  unsigned char* data = nullptr;
  const Atom stacking = XInternAtom(dpy, "_NET_CLIENT_LIST_STACKING", False);
  const bool listed = XGetWindowProperty(dpy, root, stacking, 0, 4096, False, XA_WINDOW, &type, &format, &count, &rest,
                                         &data) == Success &&
                      data && type == XA_WINDOW && format == 32;
  if (!listed) {
    // A property of the wrong type or format can still come with a buffer, so it is freed on this
    // path too.
    if (data) XFree(data);
    XRaiseWindow(dpy, window);
    XFlush(dpy);
    return;
  }
  // Bottom to top: ours last is above every other already.
  const auto* windows = reinterpret_cast<const unsigned long*>(data);
  // The id is copied out before the list is freed. It is 0 both when ours is last and when the
  // list is empty, and then nothing is restacked.
  const Window sibling = count > 0 && windows[count - 1] != window ? windows[count - 1] : 0;
  XFree(data);
  if (!sibling) return;
  XWindowChanges changes{};
  changes.sibling = sibling;
  changes.stack_mode = Above;
  // Under a reparenting window manager the two clients are not siblings on the server, and a plain
  // configure request would fail. This call then passes the request to the window manager instead.
  XReconfigureWMWindow(dpy, window, DefaultScreen(dpy), CWSibling | CWStackMode, &changes);
  XFlush(dpy);
}

std::optional<PointerOverWindow> pointer_over_window(Display* dpy, Window window) {
  Window root = 0, child = 0;
  int root_x = 0, root_y = 0, x = 0, y = 0;
  unsigned int mask = 0;
  // False when the pointer is on another screen: the window still exists, so the answer is "not
  // inside" and not "none".
  if (!XQueryPointer(dpy, window, &root, &child, &root_x, &root_y, &x, &y, &mask)) return PointerOverWindow{};
  PointerOverWindow out;
  out.root_x = root_x;
  out.root_y = root_y;
  out.buttons = (mask & (Button1Mask | Button2Mask | Button3Mask)) != 0;
  // Nothing of ours under the pointer while another top-level window covers that spot.
  Window under = 0;
  {
    Window r = 0, c = 0;
    int a = 0, b = 0, wx = 0, wy = 0;
    unsigned int m = 0;
    // Asked of the root, the child returned is the top-level window under the pointer; the first
    // query's child is one inside `window`.
    if (XQueryPointer(dpy, root, &r, &c, &a, &b, &wx, &wy, &m)) under = c;
  }
  const Window top = top_level_of(dpy, window);
  if (!top) return std::nullopt;
  // Position and buttons are still reported, only `inside` stays false.
  if (under != top) return out;
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy, window, ShapeInput, &count, &ordering);
  // The rectangles and x, y are both relative to the window. The far edges are exclusive: a
  // rectangle at 0 that is 100 wide covers 0 to 99.
  for (int i = 0; i < count && !out.inside; ++i)
    out.inside = x >= rects[i].x && y >= rects[i].y && x < rects[i].x + rects[i].width && y < rects[i].y + rects[i].height;
  if (rects) XFree(rects);
  return out;
}

bool x_server_is_xwayland(Display* dpy) {
  int opcode = 0, event = 0, error = 0;
  if (XQueryExtension(dpy, "XWAYLAND", &opcode, &event, &error)) return true;
  // Xwayland before 23 has no extension of its name; its outputs are named after it
  // ("XWAYLAND0", …) whatever the compositor.
  XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
  if (!res) return false;
  bool found = false;
  for (int i = 0; i < res->noutput && !found; ++i) {
    if (XRROutputInfo* info = XRRGetOutputInfo(dpy, res, res->outputs[i])) {
      found = info->name && std::string_view(info->name, info->nameLen).starts_with("XWAYLAND");
      XRRFreeOutputInfo(info);
    }
  }
  XRRFreeScreenResources(res);
  return found;
}

}  // namespace quillmoth::platform
