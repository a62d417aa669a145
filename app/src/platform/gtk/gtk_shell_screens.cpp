// The GTK shell's screens: the monitors, the one a window is on, and the pointer.
#include <algorithm>

#include "platform/gtk/gdk_monitors.h"
#include "platform/gtk/gtk_shell_impl.h"
#include "platform/gtk/gtk_desktop.h"
#include "platform/gtk/page_reply_transport.h"

namespace quillmoth::platform::gtk {

// Asks GDK afresh on each call, so nothing is cached between calls. GDK reports window and pointer
// positions in logical units, which window_monitor and cursor_position multiply by a scale factor
// of at least 1 to get physical pixels. A missing window or pointer comes back as an error.
std::vector<MonitorInfo> GtkShellImpl::monitors() const { return display_monitors(gdk_display_get_default()); }

std::optional<MonitorInfo> GtkShellImpl::primary_monitor() const {
  return primary_monitor_info(gdk_display_get_default());
}

Result<std::optional<MonitorInfo>> GtkShellImpl::window_monitor(std::string_view label) const {
  const WindowEntry* e = find(label);
  if (!e) return no_window(label);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(e->window));
  const int s = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(e->window)));
  GdkRectangle r{};
  // An unrealized window has no GdkWindow, so GTK's own position and size stand in for the frame.
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(e->window))) {
    gdk_window_get_frame_extents(gw, &r);
  } else {
    gtk_window_get_position(e->window, &r.x, &r.y);
    gtk_window_get_size(e->window, &r.width, &r.height);
  }
  // At scale 2, a 300x200 frame at (100, 50) is looked up as 600x400 at (200, 100).
  return monitor_for_frame(display, {r.x * s, r.y * s, r.width * s, r.height * s});
}

Result<PhysicalPoint> GtkShellImpl::cursor_position() const {
  GdkDisplay* display = gdk_display_get_default();
  GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer on this display");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The scale is that of the monitor under the pointer: (400, 300) at scale 2 gives (800, 600).
  // With no monitor there it is 1.
  GdkMonitor* m = gdk_display_get_monitor_at_point(display, x, y);
  int s = m ? std::max(1, gdk_monitor_get_scale_factor(m)) : 1;
  return PhysicalPoint{x * s, y * s};
}

}  // namespace quillmoth::platform::gtk
