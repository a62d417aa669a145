/*
 * Builds an AppIndicator subclass that supplies its own XEmbed tray icon, and checks whether the
 * desktop has anywhere to show one. The class overrides the library's fallback pair: one function
 * builds a GtkStatusIcon and wires it both ways, the other takes it down. Icon and title changes
 * flow from the indicator to the status icon; clicks and size changes flow back to the hooks or
 * the menu. The hooks are stored on the indicator itself and looked up at each use, so they may be
 * set before or after the icon is built.
 */
#include "platform/gtk/gtk_tray_indicator.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <libayatana-appindicator/app-indicator.h>

#include <string>

namespace quillmoth::platform::gtk {

namespace {

constexpr const char* kHooksKey = "quillmoth-tray-hooks";

// Null until hooks are set. The indicator owns the result, and setting new hooks frees it, so
// fetch it anew for each event.
const TrayIndicatorHooks* hooks_of(AppIndicator* indicator) {
  return static_cast<const TrayIndicatorHooks*>(g_object_get_data(G_OBJECT(indicator), kHooksKey));
}

// GtkStatusIcon is deprecated in GTK 3 but is the only XEmbed tray icon GTK has.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS

void show_menu(AppIndicator* indicator, GtkStatusIcon* icon, guint button, guint32 time) {
  GtkMenu* menu = app_indicator_get_menu(indicator);
  if (!menu) return;
  gtk_menu_popup(menu, nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}

// Draws the icon at `side` when a drawing hook is set and the tray has told its size.
bool draw_icon_at(AppIndicator* indicator, GtkStatusIcon* icon, int side) {
  const TrayIndicatorHooks* hooks = hooks_of(indicator);
  // A size of 0 returns false, so follow_icon uses the file; a later size-changed with 24, say,
  // calls icon_at(24).
  if (!hooks || !hooks->icon_at || side <= 0) return false;
  GdkPixbuf* pixbuf = hooks->icon_at(side);
  if (!pixbuf) return false;
  gtk_status_icon_set_from_pixbuf(icon, pixbuf);
  // The status icon holds its own reference, so the one the hook returned is given up here.
  g_object_unref(pixbuf);
  return true;
}

void follow_icon(AppIndicator* indicator, GtkStatusIcon* icon) {
  if (draw_icon_at(indicator, icon, gtk_status_icon_get_size(icon))) return;
  if (const gchar* file = app_indicator_get_icon(indicator)) gtk_status_icon_set_from_file(icon, file);
}

void follow_title(AppIndicator* indicator, GtkStatusIcon* icon) {
  const gchar* title = app_indicator_get_title(indicator);
  gtk_status_icon_set_title(icon, title ? title : "");
  // A null text removes the tooltip, whereas the title above needs a string.
  gtk_status_icon_set_tooltip_text(icon, title);
}

GtkStatusIcon* make_stand_in(AppIndicator* indicator) {
  // An XEmbed tray is an X11 thing: on a Wayland display the indicator has no stand-in.
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
#else
  return nullptr;
#endif
  // Built shown and never renamed or hidden while in use: either re-realizes its window.
  GtkStatusIcon* icon = gtk_status_icon_new();
  follow_icon(indicator, icon);
  follow_title(indicator, icon);
  // Both handlers on the indicator carry the icon as their data, which is how drop_stand_in finds
  // them; a handler added with other data would outlive the icon.
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_NEW_ICON, G_CALLBACK(+[](AppIndicator* self, gpointer icon) {
                     follow_icon(self, GTK_STATUS_ICON(icon));
                   }), icon);
  g_signal_connect(indicator, "notify::title", G_CALLBACK(+[](AppIndicator* self, GParamSpec*, gpointer icon) {
                     follow_title(self, GTK_STATUS_ICON(icon));
                   }), icon);
  g_signal_connect(icon, "activate", G_CALLBACK(+[](GtkStatusIcon* icon, gpointer self) {
                     const TrayIndicatorHooks* hooks = hooks_of(APP_INDICATOR(self));
                     if (hooks && hooks->activate) hooks->activate();
                     else show_menu(APP_INDICATOR(self), icon, 1, gtk_get_current_event_time());
                   }), indicator);
  g_signal_connect(icon, "size-changed", G_CALLBACK(+[](GtkStatusIcon* icon, gint side, gpointer self) -> gboolean {
                     // TRUE tells GTK the icon was redrawn for this size; FALSE leaves GTK to
                     // scale the present image.
                     return draw_icon_at(APP_INDICATOR(self), icon, side) ? TRUE : FALSE;
                   }), indicator);
  g_signal_connect(icon, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer self) {
                     show_menu(APP_INDICATOR(self), icon, button, time);
                   }), indicator);
  return icon;
}

void drop_stand_in(AppIndicator* indicator, GtkStatusIcon* icon) {
  // make_stand_in returns null off X11.
  if (!icon) return;
  g_signal_handlers_disconnect_by_data(indicator, icon);
  g_object_unref(icon);
}

G_GNUC_END_IGNORE_DEPRECATIONS

// GObject type names share one process-wide namespace with every library loaded.
struct QuillmothTrayIndicator {
  // Must stay the first member: GObject casts between the two types by address.
  AppIndicator parent;
};
struct QuillmothTrayIndicatorClass {
  AppIndicatorClass parent;
};

G_DEFINE_TYPE(QuillmothTrayIndicator, quillmoth_tray_indicator, APP_INDICATOR_TYPE)

void quillmoth_tray_indicator_init(QuillmothTrayIndicator*) {}
// Replaces the library's versions without chaining up, so the two must stay a matching pair.
void quillmoth_tray_indicator_class_init(QuillmothTrayIndicatorClass* c) {
  c->parent.fallback = make_stand_in;
  c->parent.unfallback = drop_stand_in;
}

}  // namespace

AppIndicator* new_tray_indicator(const char* id, const char* icon_file) {
  return APP_INDICATOR(g_object_new(quillmoth_tray_indicator_get_type(), "id", id, "category", "ApplicationStatus",
                                    "icon-name", icon_file, nullptr));
}

// Blocks the caller, for up to 2000 ms on the bus call alone. A missing bus, a failed call or an
// unowned name leads on to the X check.
bool tray_host_present() {
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner",
                                                  g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    g_object_unref(bus);
    gboolean owned = FALSE;
    if (reply) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (owned) return true;
  }
#ifdef GDK_WINDOWING_X11
  if (Display* dpy = XOpenDisplay(nullptr)) {
    // The selection is named per screen: a default screen of 1 gives _NET_SYSTEM_TRAY_S1.
    const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(dpy));
    const bool tray = XGetSelectionOwner(dpy, XInternAtom(dpy, name.c_str(), False)) != 0;
    XCloseDisplay(dpy);
    return tray;
  }
#endif
  return false;
}

// Only stores the hooks, freeing earlier ones; a new icon_at first draws at the next icon or size
// change.
void set_tray_indicator_hooks(AppIndicator* indicator, TrayIndicatorHooks hooks) {
  g_object_set_data_full(G_OBJECT(indicator), kHooksKey, new TrayIndicatorHooks(std::move(hooks)),
                         [](gpointer p) { delete static_cast<TrayIndicatorHooks*>(p); });
}

}  // namespace quillmoth::platform::gtk
