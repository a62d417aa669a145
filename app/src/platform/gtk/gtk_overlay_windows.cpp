#include "platform/gtk/gtk_overlay_windows.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <string>

// X11 names its own int type Status.
#undef Status

#include "platform/gtk/gtk_shell.h"
#include "platform/gtk/gtk_window_shape.h"

namespace quillmoth::platform::gtk {

namespace {

class GtkOverlayWindows final : public OverlayWindows {
 public:
  explicit GtkOverlayWindows(GtkShell& shell) : shell_(shell) {}
  ~GtkOverlayWindows() override {
    for (auto& [label, source] : renewals_)
      if (source) g_source_remove(source);
  }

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

  // WebKit gives a view whose size changes a fresh buffer: once the page has drawn its new
  // state, the view is made a pixel narrower than its window for a moment (the window
  // keeps its size, and the strip at its edge is its transparent background meanwhile),
  // then whole again, each time into a buffer of its own.
  void renew_drawing(std::string_view label) override {
    std::string key(label);
    if (guint& pending = renewals_[key]) g_source_remove(pending);
    renewals_[key] = timeout(kRenewAfterMs, key, [](GtkOverlayWindows& self, const std::string& l) {
      WebKitWebView* view = self.shell_.native_webview(l);
      if (!view) return;
      gtk_widget_set_margin_end(GTK_WIDGET(view), 1);
      self.renewals_[l] = self.timeout(kRenewHoldMs, l, [](GtkOverlayWindows& me, const std::string& again) {
        if (WebKitWebView* v = me.shell_.native_webview(again)) gtk_widget_set_margin_end(GTK_WIDGET(v), 0);
      });
    });
  }

 private:
  using Step = void (*)(GtkOverlayWindows&, const std::string&);
  struct Pending {
    GtkOverlayWindows* self;
    std::string label;
    Step step;
  };
  guint timeout(guint ms, const std::string& label, Step step) {
    return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, +[](gpointer p) -> gboolean {
      auto* pending = static_cast<Pending*>(p);
      pending->self->renewals_[pending->label] = 0;
      pending->step(*pending->self, pending->label);
      return G_SOURCE_REMOVE;
    }, new Pending{this, label, step}, +[](gpointer p) { delete static_cast<Pending*>(p); });
  }

  // Long enough for the page to draw its new state; the narrower view, briefly.
  static constexpr guint kRenewAfterMs = 250;
  static constexpr guint kRenewHoldMs = 30;
  GtkShell& shell_;
  std::map<std::string, guint> renewals_;
};

}  // namespace

std::unique_ptr<OverlayWindows> make_gtk_overlay_windows(GtkShell& shell) {
  return std::make_unique<GtkOverlayWindows>(shell);
}

}  // namespace quillmoth::platform::gtk
