/*
 * Talks to the X server through GDK's Xlib display to read and set window properties and to query
 * RandR. The public functions check first that they were given an X11 object and otherwise return
 * an empty result or do nothing. Buffers that Xlib or RandR allocates are copied into standard
 * types and freed before returning. A frame query takes two steps: request_frame_extents sends the
 * question without waiting, and frame_extents later reads whatever answer the window manager has
 * stored by then.
 */
#include "platform/gtk/x11_window_details.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/extensions/Xrandr.h>

namespace quillmoth::platform::gtk {

void set_title_bar_theme(GdkWindow* window, std::string_view theme) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return;
  // A string_view need not end in a zero byte, which GDK's C string needs, so the text is copied
  // first. A null variant removes the property.
  std::string variant(theme);
  gdk_x11_window_set_theme_variant(window, variant.empty() ? nullptr : variant.data());
}

std::string title_bar_theme(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return {};
  GdkDisplay* display = gdk_window_get_display(window);
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  Atom property = gdk_x11_get_xatom_by_name_for_display(display, "_GTK_THEME_VARIANT");
  Atom utf8 = gdk_x11_get_xatom_by_name_for_display(display, "UTF8_STRING");
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // The length counts 32-bit units, so 64 reads at most 256 bytes. A missing property gives format
  // 0, and one of another type gives no items; both leave the result empty.
  if (XGetWindowProperty(dpy, GDK_WINDOW_XID(window), property, 0, 64, False, utf8, &type, &format, &count, &after,
                         &data) == Success &&
      data && format == 8)
    out.assign(reinterpret_cast<const char*>(data), count);
  if (data) XFree(data);
  return out;
}

bool request_frame_extents(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return false;
  GdkScreen* screen = gdk_window_get_screen(window);
  if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS")))
    return false;
  GdkDisplay* display = gdk_window_get_display(window);
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = GDK_WINDOW_XID(window);
  e.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_REQUEST_FRAME_EXTENTS");
  e.xclient.format = 32;
  // The event goes to the root window with the substructure masks because the window manager
  // listens there; the window asked about is named inside the event. The flush sends it now
  // instead of leaving it in Xlib's buffer.
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(dpy);
  return true;
}

std::optional<FrameExtents> frame_extents(GdkWindow* window) {
  if (!window || !GDK_IS_X11_WINDOW(window)) return std::nullopt;
  GdkDisplay* display = gdk_window_get_display(window);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<FrameExtents> out;
  // If the window is already gone, the X error is caught here instead of ending the program. Each
  // push needs its pop, so nothing may return in between.
  gdk_x11_display_error_trap_push(display);
  if (XGetWindowProperty(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(window),
                         gdk_x11_get_xatom_by_name_for_display(display, "_NET_FRAME_EXTENTS"), 0, 4, False,
                         XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && type == XA_CARDINAL && format == 32 && count == 4) {
    // Xlib hands out format 32 items as long, 8 bytes each on 64-bit systems, so an int pointer
    // would misread them. Values 1, 1, 37, 1 mean left 1, right 1, top 37, bottom 1.
    const auto* v = reinterpret_cast<const long*>(data);
    out = FrameExtents{static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]), static_cast<int>(v[3])};
  }
  if (data) XFree(data);
  gdk_x11_display_error_trap_pop_ignored(display);
  return out;
}

std::string monitor_connector_name(GdkMonitor* monitor) {
  if (!monitor || !GDK_IS_X11_MONITOR(monitor)) return {};
  XID output = gdk_x11_monitor_get_output(monitor);
  if (!output) return {};
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_monitor_get_display(monitor));
  // The Current variant returns what the server already knows, without a slow probe of the
  // outputs.
  XRRScreenResources* resources = XRRGetScreenResourcesCurrent(dpy, DefaultRootWindow(dpy));
  if (!resources) return {};
  std::string name;
  if (XRROutputInfo* info = XRRGetOutputInfo(dpy, resources, output)) {
    if (info->name) name.assign(info->name, static_cast<std::size_t>(info->nameLen));
    XRRFreeOutputInfo(info);
  }
  XRRFreeScreenResources(resources);
  return name;
}

std::vector<RandrMonitor> randr_monitors(GdkDisplay* display) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return {};
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  // Asked once: the X server's RandR version does not change while the program runs.
  static const bool has_monitors = [dpy] {
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    // Version 1.5 becomes 105 and passes, 1.4 becomes 104 and does not.
    return XRRQueryExtension(dpy, &event_base, &error_base) && XRRQueryVersion(dpy, &major, &minor) &&
           major * 100 + minor >= 105;
  }();
  if (!has_monitors) return {};
  int count = 0;
  XRRMonitorInfo* list = XRRGetMonitors(dpy, DefaultRootWindow(dpy), True, &count);
  std::vector<RandrMonitor> out;
  for (int i = 0; list && i < count; ++i) {
    RandrMonitor m{{}, list[i].x, list[i].y, list[i].width, list[i].height};
    // Atom 0 is no name and asking for it would be an X error, so such a monitor keeps an empty
    // name.
    if (char* name = list[i].name ? XGetAtomName(dpy, list[i].name) : nullptr) {
      m.name = name;
      XFree(name);
    }
    out.push_back(std::move(m));
  }
  if (list) XRRFreeMonitors(list);
  return out;
}

namespace {

std::vector<long> work_area_cardinals(Display* dpy, const char* property_name) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<long> out;
  // True looks the atom up without creating it; 0 means no client has used the name, so the
  // property cannot exist.
  Atom property = XInternAtom(dpy, property_name, True);
  if (property == 0) return out;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), property, 0, 1024, False, XA_CARDINAL, &type, &format, &count,
                         &after, &data) == Success &&
      data && format == 32) {
    const long* values = reinterpret_cast<const long*>(data);
    out.assign(values, values + count);
  }
  if (data) XFree(data);
  return out;
}

}  // namespace

std::optional<RandrMonitor> net_work_area(GdkDisplay* display) {
  if (!display || !GDK_IS_X11_DISPLAY(display)) return std::nullopt;
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  const std::vector<long> areas = work_area_cardinals(dpy, "_NET_WORKAREA");
  const std::vector<long> desktop = work_area_cardinals(dpy, "_NET_CURRENT_DESKTOP");
  std::size_t index = desktop.empty() ? 0 : static_cast<std::size_t>(desktop[0]);
  // Each desktop has four values: with 8 values, index 1 fits, while index 2 would need 12 and
  // falls back to the first area. The next check covers a list too short even for that.
  if (areas.size() < 4 * (index + 1)) index = 0;
  if (areas.size() < 4) return std::nullopt;
  const long* a = areas.data() + 4 * index;
  return RandrMonitor{"", static_cast<int>(a[0]), static_cast<int>(a[1]), static_cast<int>(a[2]), static_cast<int>(a[3])};
}

}  // namespace quillmoth::platform::gtk
