#include "platform/gtk/gtk_option_menu.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace quillmoth::platform::gtk {

namespace {

// One open list: WebKit's menu and the GTK menu that shows it. It lives until both have
// closed: the GTK menu when the user chose or went away, WebKit's when the page asks.
struct OpenList {
  WebKitOptionMenu* options = nullptr;
  GtkWidget* menu = nullptr;
  gulong close_handler = 0;
  bool closed = false;
};

void finish(OpenList* list) {
  if (list->options) {
    if (list->close_handler) g_signal_handler_disconnect(list->options, list->close_handler);
    g_object_unref(list->options);
  }
  if (list->menu) gtk_widget_destroy(list->menu);
  delete list;
}

// The menu has gone (an item chosen, Escape, a click elsewhere): WebKit is told after the
// item's own activation, which GTK gives only after it has closed the menu.
void on_menu_deactivate(GtkMenuShell*, gpointer data) {
  g_idle_add(+[](gpointer data) -> gboolean {
    auto* list = static_cast<OpenList*>(data);
    if (!list->closed) {
      list->closed = true;
      webkit_option_menu_close(list->options);
    }
    finish(list);
    return G_SOURCE_REMOVE;
  }, data);
}

GtkWidget* item_for(WebKitOptionMenuItem* option) {
  const gchar* label = webkit_option_menu_item_get_label(option);
  GtkWidget* item = nullptr;
  if (webkit_option_menu_item_is_group_label(option)) {
    item = gtk_menu_item_new_with_label("");
    gchar* bold = g_markup_printf_escaped("<b>%s</b>", label ? label : "");
    gtk_label_set_markup(GTK_LABEL(gtk_bin_get_child(GTK_BIN(item))), bold);
    g_free(bold);
    gtk_widget_set_sensitive(item, FALSE);
    return item;
  }
  item = gtk_check_menu_item_new_with_label(label ? label : "");
  gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), webkit_option_menu_item_is_selected(option));
  if (webkit_option_menu_item_is_group_child(option))
    gtk_widget_set_margin_start(gtk_bin_get_child(GTK_BIN(item)), 12);
  gtk_widget_set_sensitive(item, webkit_option_menu_item_is_enabled(option));
  if (const gchar* tip = webkit_option_menu_item_get_tooltip(option); tip && *tip) gtk_widget_set_tooltip_text(item, tip);
  return item;
}

gboolean on_show_option_menu(WebKitWebView* view, WebKitOptionMenu* options, GdkEvent* event, GdkRectangle* box,
                             gpointer) {
  GdkWindow* under = gtk_widget_get_window(GTK_WIDGET(view));
  if (!under) return FALSE;
  auto* list = new OpenList;
  list->options = WEBKIT_OPTION_MENU(g_object_ref(options));
  list->menu = gtk_menu_new();
  g_object_ref_sink(list->menu);
  const guint n = webkit_option_menu_get_n_items(options);
  GtkWidget* chosen = nullptr;
  for (guint i = 0; i < n; ++i) {
    WebKitOptionMenuItem* option = webkit_option_menu_get_item(options, i);
    GtkWidget* item = item_for(option);
    if (!chosen && webkit_option_menu_item_is_selected(option)) chosen = item;
    g_object_set_data(G_OBJECT(item), "qm-option-index", GUINT_TO_POINTER(i));
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                       auto* list = static_cast<OpenList*>(data);
                       if (list->closed) return;
                       const guint i = GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "qm-option-index"));
                       webkit_option_menu_activate_item(list->options, i);
                     }), list);
    gtk_menu_shell_append(GTK_MENU_SHELL(list->menu), item);
  }
  gtk_widget_show_all(list->menu);
  // The page closes the list itself (the box went away, the page was left).
  list->close_handler = g_signal_connect(options, "close", G_CALLBACK(+[](WebKitOptionMenu*, gpointer data) {
                                           auto* list = static_cast<OpenList*>(data);
                                           list->closed = true;
                                           gtk_menu_popdown(GTK_MENU(list->menu));
                                         }), list);
  g_signal_connect(list->menu, "deactivate", G_CALLBACK(on_menu_deactivate), list);
  gtk_menu_attach_to_widget(GTK_MENU(list->menu), GTK_WIDGET(view), nullptr);
  gtk_widget_set_size_request(list->menu, box->width, -1);

  // GTK keeps a menu within the monitor it finds at the box; where it finds none there (a
  // monitor it does not list), it would slide the menu onto another one: then only the
  // vertical room is minded, which a row of monitors shares.
  int ox = 0, oy = 0;
  gdk_window_get_origin(under, &ox, &oy);
  GdkDisplay* display = gdk_window_get_display(under);
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, ox + box->x, oy + box->y);
  GdkRectangle area{};
  if (monitor) gdk_monitor_get_geometry(monitor, &area);
  const bool listed = monitor && ox + box->x >= area.x && ox + box->x < area.x + area.width && oy + box->y >= area.y &&
                      oy + box->y < area.y + area.height;
  const auto hints = listed ? GdkAnchorHints(GDK_ANCHOR_FLIP_Y | GDK_ANCHOR_SLIDE | GDK_ANCHOR_RESIZE)
                            : GdkAnchorHints(GDK_ANCHOR_FLIP_Y | GDK_ANCHOR_SLIDE_Y | GDK_ANCHOR_RESIZE_Y);
  g_object_set(list->menu, "anchor-hints", hints, "rect-anchor-dx", 0, nullptr);
  gtk_menu_popup_at_rect(GTK_MENU(list->menu), under, box, GDK_GRAVITY_SOUTH_WEST, GDK_GRAVITY_NORTH_WEST, event);
  // The keys go on from the chosen option, as in the box.
  if (chosen) gtk_menu_shell_select_item(GTK_MENU_SHELL(list->menu), chosen);
  return TRUE;
}

}  // namespace

void show_option_menus_ourselves(WebKitWebView* view) {
  g_signal_connect(view, "show-option-menu", G_CALLBACK(on_show_option_menu), nullptr);
}

}  // namespace quillmoth::platform::gtk
