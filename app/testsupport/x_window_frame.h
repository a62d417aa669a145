// Where the X server has a GTK window now (its place on the root and its size), not what
// GTK last heard: for tests in which a compositor or window manager moves the window; and
// what GTK last heard, for tests that follow the window as the program sees it.
#pragma once

#include <gtk/gtk.h>

#include <string>

// Last: Xlib defines macros (Status, None, Bool) that other headers would trip over.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace quillmoth::testing {

struct XFrame {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const XFrame&) const = default;
};

inline XFrame x_frame_of(GtkWindow* window) {
  XFrame f;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return f;
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gw));
  XWindowAttributes a{};
  Window child = 0;
  if (XGetWindowAttributes(dpy, GDK_WINDOW_XID(gw), &a))
    XTranslateCoordinates(dpy, GDK_WINDOW_XID(gw), a.root, 0, 0, &f.x, &f.y, &child);
  f.w = a.width, f.h = a.height;
  return f;
}

// Where GTK last heard the window is (its place and size, logical).
inline XFrame gtk_frame_of(GtkWindow* window) {
  XFrame f;
  gtk_window_get_position(window, &f.x, &f.y);
  gtk_window_get_size(window, &f.w, &f.h);
  return f;
}

inline std::string frame_text(const XFrame& f) {
  return std::to_string(f.x) + "," + std::to_string(f.y) + " " + std::to_string(f.w) + "x" + std::to_string(f.h);
}

}  // namespace quillmoth::testing
