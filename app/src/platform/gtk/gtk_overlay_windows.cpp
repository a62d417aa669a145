#include "platform/gtk/gtk_overlay_windows.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

// X11 names its own int type Status.
#undef Status

#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/gtk_window_shape.h"

namespace quillmoth::platform::gtk {

namespace {

class GtkOverlayWindows final : public OverlayWindows {
 public:
  explicit GtkOverlayWindows(GtkShell& shell) : shell_(shell) {}

  Status set_click_through(std::string_view label, bool through) override {
    GtkWindow* window = shell_.native_window(label);
    if (!window) return fail("no window " + std::string(label));
    gtk_window_set_accept_focus(window, FALSE);
    gtk_window_set_focus_on_map(window, FALSE);
    GtkWidget* widget = GTK_WIDGET(window);
    if (!gtk_widget_get_realized(widget)) gtk_widget_realize(widget);
    GdkWindow* gdk = gtk_widget_get_window(widget);
    if (!gdk) return fail("window " + std::string(label) + " has no native window");
    g_object_set_data(G_OBJECT(window), kClickThroughKey, through ? window : nullptr);
    if (through) {
      cairo_region_t* empty = cairo_region_create();
      gdk_window_input_shape_combine_region(gdk, empty, 0, 0);
      cairo_region_destroy(empty);
    } else {
      gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
    }
    return {};
  }

  std::optional<std::uint64_t> native_id(std::string_view label) const override {
    GtkWindow* window = shell_.native_window(label);
    if (!window) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return std::nullopt;
    return std::uint64_t(GDK_WINDOW_XID(gdk));
  }

 private:
  GtkShell& shell_;
};

}  // namespace

std::unique_ptr<OverlayWindows> make_gtk_overlay_windows(GtkShell& shell) {
  return std::make_unique<GtkOverlayWindows>(shell);
}

}  // namespace quillmoth::platform::gtk
