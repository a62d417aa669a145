// The tray indicator: an Ayatana AppIndicator whose stand-in for desktops without a
// status-notifier host (an XEmbed tray such as trayer or stalonetray) is built here.
//
// The library's own stand-in names its GtkStatusIcon after creating it, and GTK then
// unrealizes and re-realizes the already shown tray window to rename it. The new window
// inherits a pending-configure count from the old one, GDK thaws it once too often, and
// "gdk_window_thaw_toplevel_updates: assertion ... failed" appears at every start. This
// stand-in creates the icon once and never renames it (the tray sees the program's own
// class name). An XEmbed tray reports the click: a left click runs the activate hook
// (the menu when there is none), a right click shows the indicator's menu; the icon is
// drawn at the size the tray asks for when a drawing hook is set.
#pragma once

#include <functional>

typedef struct _AppIndicator AppIndicator;
typedef struct _GdkPixbuf GdkPixbuf;

namespace quillmoth::platform::gtk {

struct TrayIndicatorHooks {
  std::function<GdkPixbuf*(int side)> icon_at;  // a new pixbuf; empty: the icon file, scaled
  std::function<void()> activate;               // empty: a left click shows the menu
};

// Like app_indicator_new with APP_INDICATOR_CATEGORY_APPLICATION_STATUS; `icon_file` is an
// absolute path. Own reference. Main thread.
AppIndicator* new_tray_indicator(const char* id, const char* icon_file);

// Whether anything on this desktop shows tray icons: a status-notifier watcher on the
// session bus (KDE Plasma, or GNOME with the AppIndicator extension) or an XEmbed tray on
// the X display. Asks on connections of its own: any thread.
bool tray_host_present();

// Replaces the hooks the XEmbed stand-in uses (now and whenever it is built). Main thread.
void set_tray_indicator_hooks(AppIndicator* indicator, TrayIndicatorHooks hooks);

}  // namespace quillmoth::platform::gtk
