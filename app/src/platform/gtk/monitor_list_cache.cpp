/*
 * Holds one monitor list in an optional: GDK signals and, on X11, a filter on the root window
 * empty it, and the next monitors() call fills it again through display_monitors. The callbacks
 * only drop the list and read nothing themselves, so a burst of changes costs one read at the next
 * request. The constructor makes the connections and the destructor undoes them, because each
 * callback holds a raw pointer to the shared Watch.
 */
#include "platform/gtk/monitor_list_cache.h"

#include <gdk/gdk.h>

#include <optional>

#include "platform/gtk/gdk_monitors.h"

// X11 last: its macros clash with the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool

namespace quillmoth::platform::gtk {

// Its address goes to the signal handlers and the filter, so it must stay put on the heap until
// all of them are removed.
struct MonitorListCache::Watch {
  GdkDisplay* display = nullptr;
  GdkScreen* screen = nullptr;
  GdkWindow* root = nullptr;  // with our filter on it, on X11
  std::vector<gulong> display_handlers;
  gulong screen_handler = 0;
  unsigned long work_area_atom = 0, desktop_atom = 0;
  // Unset means stale; a set but empty vector is a valid answer and is not read again.
  std::optional<std::vector<MonitorInfo>> read;

  static void changed(gpointer self) { static_cast<Watch*>(self)->read.reset(); }

  // A window manager sets the work area on the root window when a panel or a dock comes
  // or goes; which desktop is current picks one of its areas.
  static GdkFilterReturn on_root_event(GdkXEvent* xevent, GdkEvent*, gpointer self) {
    auto* w = static_cast<Watch*>(self);
    const auto* e = static_cast<const XEvent*>(xevent);
    if (e->type == PropertyNotify && (e->xproperty.atom == w->work_area_atom || e->xproperty.atom == w->desktop_atom))
      w->read.reset();
    // The event is only observed: GDK and any other filters must still get it.
    return GDK_FILTER_CONTINUE;
  }
};

MonitorListCache::MonitorListCache(GdkDisplay* display) : watch_(std::make_unique<Watch>()) {
  Watch& w = *watch_;
  w.display = display;
  if (!display) return;
  // The swapped form passes &w as the first argument, where changed() expects it; a plain
  // connection would put the emitting object there.
  auto forget_on = [&](gpointer instance, const char* signal) {
    return g_signal_connect_swapped(instance, signal, G_CALLBACK(&Watch::changed), &w);
  };
  w.display_handlers.push_back(forget_on(display, "monitor-added"));
  w.display_handlers.push_back(forget_on(display, "monitor-removed"));
  w.screen = gdk_display_get_default_screen(display);
  if (w.screen) w.screen_handler = forget_on(w.screen, "monitors-changed");
  if (GDK_IS_X11_DISPLAY(display)) {
    w.root = gdk_get_default_root_window();
    // The default root window belongs to GDK's default display, which may not be the one given;
    // the filter goes on only when they match.
    if (w.root && gdk_window_get_display(w.root) == display) {
      w.work_area_atom = gdk_x11_get_xatom_by_name_for_display(display, "_NET_WORKAREA");
      w.desktop_atom = gdk_x11_get_xatom_by_name_for_display(display, "_NET_CURRENT_DESKTOP");
      // Setting events replaces the whole mask, so the present bits are kept; without the property
      // bit the X server would not report these changes to the filter.
      gdk_window_set_events(w.root, static_cast<GdkEventMask>(gdk_window_get_events(w.root) | GDK_PROPERTY_CHANGE_MASK));
      gdk_window_add_filter(w.root, &Watch::on_root_event, &w);
    } else {
      // A null root also tells the destructor that no filter was added.
      w.root = nullptr;
    }
  }
}

MonitorListCache::~MonitorListCache() {
  Watch& w = *watch_;
  for (gulong h : w.display_handlers) g_signal_handler_disconnect(w.display, h);
  if (w.screen && w.screen_handler) g_signal_handler_disconnect(w.screen, w.screen_handler);
  if (w.root) gdk_window_remove_filter(w.root, &Watch::on_root_event, &w);
}

// The reference points into the cached optional, so it ends with the next forget() or seen change;
// copy the list to keep it while the main loop runs. A null display gives an empty list.
const std::vector<MonitorInfo>& MonitorListCache::monitors() {
  Watch& w = *watch_;
  if (!w.read) w.read = w.display ? display_monitors(w.display) : std::vector<MonitorInfo>();
  return *w.read;
}

void MonitorListCache::forget() { watch_->read.reset(); }

}  // namespace quillmoth::platform::gtk
