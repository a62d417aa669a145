// The tray indicator: an Ayatana AppIndicator whose stand-in for desktops without a
// status-notifier host (an XEmbed tray such as trayer or stalonetray) is built here.
//
// The library's own stand-in names its GtkStatusIcon after creating it, and GTK then
// unrealizes and re-realizes the already shown tray window to rename it. The new window
// inherits a pending-configure count from the old one, GDK thaws it once too often, and
// "gdk_window_thaw_toplevel_updates: assertion ... failed" appears at every start. This
// stand-in creates the icon once and never renames it (the tray sees the program's own
// class name), and shows the indicator's menu on either click as the library's does.
#pragma once

typedef struct _AppIndicator AppIndicator;

namespace quillmoth::platform::gtk {

// Like app_indicator_new with APP_INDICATOR_CATEGORY_APPLICATION_STATUS; `icon_file` is an
// absolute path. Own reference. Main thread.
AppIndicator* new_tray_indicator(const char* id, const char* icon_file);

}  // namespace quillmoth::platform::gtk
