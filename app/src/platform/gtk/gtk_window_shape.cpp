#include "platform/gtk/gtk_window_shape.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <vector>

// X11 last: its macros (None, Status, Bool) clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace quillmoth::platform::gtk {

namespace {

// How long after a change the page is read: a burst of changes (a resize, an animation)
// costs one reading per spell.
constexpr guint kReadDelayMs = 100;
// How often, and how many times, a newly mapped window is looked at until its frame shows.
constexpr guint kViewablePollMs = 20;
constexpr int kViewablePolls = 50;
// When the view is refreshed again after the first time, in ms after it.
constexpr int kRefreshAgainMs[] = {200, 600, 1500};

struct Shaper {
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;  // weak: cleared when the view goes
  GdkScreen* screen = nullptr;
  gulong composited_handler = 0;
  gulong load_handler = 0;
  gulong draw_handler = 0;
  guint timer = 0;
  guint viewable_timer = 0;
  GCancellable* snapshot = nullptr;
  cairo_region_t* shape = nullptr;  // the shape set on the window; null: none
  cairo_region_t* page = nullptr;   // what the page drew at the last reading, in the view's device pixels
  gulong allocate_handler = 0;
  unsigned long shaped_xid = 0;     // the X window it was set on
  bool drawing_into_image = false;  // the view draws for a reading, not for the screen
  GdkFrameClock* paint_clock = nullptr;  // while a reading waits for the next painted frame
  gulong paint_handler = 0;

  void stop_waiting_for_paint() {
    if (!paint_clock) return;
    g_signal_handler_disconnect(paint_clock, paint_handler);
    g_object_unref(paint_clock);
    paint_clock = nullptr;
    paint_handler = 0;
  }
  int width = 0, height = 0;

  ~Shaper() {
    if (screen && composited_handler) g_signal_handler_disconnect(screen, composited_handler);
    if (view) {
      if (load_handler) g_signal_handler_disconnect(view, load_handler);
      if (draw_handler) g_signal_handler_disconnect(view, draw_handler);
      if (allocate_handler) g_signal_handler_disconnect(view, allocate_handler);
      g_object_remove_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&view));
    }
    stop_waiting_for_paint();
    if (timer) g_source_remove(timer);
    if (viewable_timer) g_source_remove(viewable_timer);
    if (snapshot) {
      g_cancellable_cancel(snapshot);
      g_object_unref(snapshot);
    }
    if (shape) cairo_region_destroy(shape);
    if (page) cairo_region_destroy(page);
  }
};

// The window holds the one strong reference; callbacks that outlive a turn of the loop
// hold weak ones.
using Handle = std::shared_ptr<Shaper>;
using Weak = std::weak_ptr<Shaper>;

Handle& handle_of(gpointer p) { return *static_cast<Handle*>(p); }

// Sets the bounding and input shape of the X window; null removes both. GDK's own shape
// calls are not used: on a top-level window GDK re-derives the shape from its clip
// bookkeeping and may drop the request. An unchanged shape is not sent again: that would
// expose the window, redraw the page and read it once more.
void set_shape(Shaper& s, cairo_region_t* region) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(s.window));
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
  const ::Window xid = GDK_WINDOW_XID(gw);
  if (xid == s.shaped_xid) {
    if (!region && !s.shape) return;
    if (region && s.shape && cairo_region_equal(region, s.shape)) return;
  }
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  // A window that lets clicks through (the voice HUD while it records) keeps an empty
  // input shape whatever its page draws.
  const bool click_through = g_object_get_data(G_OBJECT(s.window), kClickThroughKey) != nullptr;
  if (!region) {
    XShapeCombineMask(dpy, xid, ShapeBounding, 0, 0, 0, ShapeSet);
    if (click_through) XShapeCombineRectangles(dpy, xid, ShapeInput, 0, 0, nullptr, 0, ShapeSet, YXBanded);
    else XShapeCombineMask(dpy, xid, ShapeInput, 0, 0, 0, ShapeSet);
  } else {
    std::vector<XRectangle> rects(static_cast<std::size_t>(cairo_region_num_rectangles(region)));
    for (std::size_t i = 0; i < rects.size(); ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(region, static_cast<int>(i), &r);
      rects[i] = {static_cast<short>(r.x), static_cast<short>(r.y), static_cast<unsigned short>(r.width),
                  static_cast<unsigned short>(r.height)};
    }
    const int n = static_cast<int>(rects.size());
    XShapeCombineRectangles(dpy, xid, ShapeBounding, 0, 0, rects.data(), n, ShapeSet, YXBanded);
    XShapeCombineRectangles(dpy, xid, ShapeInput, 0, 0, rects.data(), click_through ? 0 : n, ShapeSet, YXBanded);
  }
  XFlush(dpy);
  if (s.shape) cairo_region_destroy(s.shape);
  s.shape = region ? cairo_region_copy(region) : nullptr;
  s.shaped_xid = xid;
}

// A window built hidden is realized at once, so its page is read and the shape set before
// it first maps: it then never shows the unshaped rectangle.
bool can_read(const Shaper& s) { return s.view && gtk_widget_get_realized(GTK_WIDGET(s.window)); }

// The pixels of a snapshot whose alpha reaches `min_alpha` (1 to 255), in the window's
// device pixels (`scale` of them to a logical one). A snapshot holds device pixels,
// `logical_width` of the view wide, whether or not it carries a device scale; counting its
// pixels as logical ones would shape the window to a part of the page twice as far out,
// and a shape cut in logical pixels would step the page's round edges at 2x.
cairo_region_t* opaque_region(cairo_surface_t* surface, int logical_width, unsigned min_alpha, int window_scale) {
  cairo_region_t* region = cairo_region_create();
  if (cairo_surface_get_type(surface) != CAIRO_SURFACE_TYPE_IMAGE ||
      cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32)
    return region;
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  const int width = cairo_image_surface_get_width(surface);
  const int height = cairo_image_surface_get_height(surface);
  const double scale = logical_width > 0 && width > logical_width ? std::round(double(width) / logical_width) : 1.0;
  auto covers = [min_alpha](std::uint32_t pixel) { return (pixel >> 24) >= min_alpha; };
  for (int y = 0; y < height; ++y) {
    const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
    for (int x = 0; x < width;) {
      if (!covers(row[x])) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < width && covers(row[x])) ++x;
      // From the snapshot's pixels to the window's: the same where the snapshot is at the
      // window's scale.
      const double to_window = window_scale / scale;
      const int left = static_cast<int>(start * to_window), top = static_cast<int>(y * to_window);
      cairo_rectangle_int_t run{left, top, static_cast<int>(std::ceil(x * to_window)) - left,
                                static_cast<int>(std::ceil((y + 1) * to_window)) - top};
      cairo_region_union_rectangle(region, &run);
    }
  }
  return region;
}

void cut_to_page(Shaper& s);

// Device pixels to a logical one; the shapes are kept in device pixels.
int window_scale(const Shaper& s) { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(s.window))); }

void apply_snapshot(Shaper& s, cairo_surface_t* surface) {
  if (!can_read(s)) return;
  // Without compositing a pixel shows fully or not at all, and only what is mostly opaque
  // is kept; with it, the window keeps every pixel the page covers, its soft edges blended
  // by the compositing manager, which shadows that shape rather than the whole rectangle.
  const int view_width = gtk_widget_get_allocated_width(GTK_WIDGET(s.view));
  if (s.page) cairo_region_destroy(s.page);
  s.page = opaque_region(surface, view_width, gdk_screen_is_composited(s.screen) ? 1 : 128, window_scale(s));
  cut_to_page(s);
}

// Cuts the window to what the page drew at the last reading, where the view now sits in the
// window. The panel's window grows, shrinks and moves over its view before the page draws
// the new layout: a shape left in the window's own units would then lie beside the pixels
// still shown, and a pointer resting on them would be told it left.
void cut_to_page(Shaper& s) {
  if (!s.page || !can_read(s)) return;
  cairo_region_t* region = cairo_region_copy(s.page);
  // The view may sit anywhere inside the window (the panel's page is wider than it).
  int dx = 0, dy = 0;
  gtk_widget_translate_coordinates(GTK_WIDGET(s.view), GTK_WIDGET(s.window), 0, 0, &dx, &dy);
  const int scale = window_scale(s);
  cairo_region_translate(region, dx * scale, dy * scale);
  cairo_rectangle_int_t bounds{0, 0, gtk_widget_get_allocated_width(GTK_WIDGET(s.window)) * scale,
                               gtk_widget_get_allocated_height(GTK_WIDGET(s.window)) * scale};
  // A window not yet given its size would be cut to a pixel or two.
  if (bounds.width <= scale || bounds.height <= scale) {
    cairo_region_destroy(region);
    return;
  }
  cairo_region_intersect_rectangle(region, &bounds);
  // A page that drew nothing yet tells nothing: keep what the window shows.
  if (!cairo_region_is_empty(region)) set_shape(s, region);
  cairo_region_destroy(region);
}

// Reads the page from what the view shows, in the part of it the window holds: the view
// is far larger than the panel's window, and a snapshot would have the web process paint
// all of it and the whole image be looked through. False when the view gave no pixels
// there (nothing drawn yet, or a view that cannot be drawn into an image): a snapshot of
// the page then reads it.
bool read_shown_page(Shaper& s) {
  GtkWidget* view = GTK_WIDGET(s.view);
  if (!gtk_widget_is_drawable(view)) return false;
  int dx = 0, dy = 0;
  if (!gtk_widget_translate_coordinates(view, GTK_WIDGET(s.window), 0, 0, &dx, &dy)) return false;
  const int scale = window_scale(s);
  const int width = gtk_widget_get_allocated_width(GTK_WIDGET(s.window));
  const int height = gtk_widget_get_allocated_height(GTK_WIDGET(s.window));
  if (width <= 1 || height <= 1) return false;
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width * scale, height * scale);
  cairo_surface_set_device_scale(surface, scale, scale);
  cairo_t* cr = cairo_create(surface);
  cairo_translate(cr, dx, dy);
  s.drawing_into_image = true;
  gtk_widget_draw(view, cr);
  s.drawing_into_image = false;
  cairo_destroy(cr);
  cairo_region_t* region = opaque_region(surface, width, gdk_screen_is_composited(s.screen) ? 1 : 128, scale);
  cairo_surface_destroy(surface);
  if (cairo_region_is_empty(region)) {
    cairo_region_destroy(region);
    return false;
  }
  // Kept in the view's device pixels, as a snapshot's reading is.
  cairo_region_translate(region, -dx * scale, -dy * scale);
  if (s.page) cairo_region_destroy(s.page);
  s.page = region;
  cut_to_page(s);
  return true;
}

void read_page(const Handle& s) {
  if (!can_read(*s)) return;
  // An earlier snapshot still on its way would put back an older reading.
  if (s->snapshot) {
    g_cancellable_cancel(s->snapshot);
    g_object_unref(s->snapshot);
    s->snapshot = nullptr;
  }
  if (read_shown_page(*s)) return;
  s->snapshot = g_cancellable_new();
  webkit_web_view_get_snapshot(
      s->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, s->snapshot,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Weak> weak(static_cast<Weak*>(p));
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        if (Handle s = weak->lock(); s && surface) apply_snapshot(*s, surface);
        if (surface) cairo_surface_destroy(surface);
      },
      new Weak(s));
}

// Reads the page once the window's next frame is laid out and painted: a view whose size
// is still to be given cannot be drawn into an image. A window not shown is read from a
// snapshot at once.
void read_page_after_paint(const Handle& s) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(s->window));
  if (!clock || !s->view || !gtk_widget_is_drawable(GTK_WIDGET(s->view))) return read_page(s);
  if (s->paint_clock == clock) return;  // already waiting
  s->stop_waiting_for_paint();  // on the clock of an X window that is gone
  s->paint_clock = GDK_FRAME_CLOCK(g_object_ref(clock));
  s->paint_handler = g_signal_connect_data(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer p) {
        Handle s = static_cast<Weak*>(p)->lock();
        if (!s) return;
        s->stop_waiting_for_paint();
        read_page(s);
      }),
      new Weak(s), +[](gpointer p, GClosure*) { delete static_cast<Weak*>(p); }, GConnectFlags(0));
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_AFTER_PAINT);
}

// Something changed: read the page once the change has settled.
void changed(const Handle& s) {
  if (s->timer || !can_read(*s)) return;
  s->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kReadDelayMs,
      +[](gpointer p) -> gboolean {
        if (Handle s = static_cast<Weak*>(p)->lock()) {
          s->timer = 0;
          read_page_after_paint(s);
        }
        return G_SOURCE_REMOVE;
      },
      new Weak(s), +[](gpointer p) { delete static_cast<Weak*>(p); });
}

// A compositing manager may build a window's shadow when the window manager places its
// frame, before the frame is mapped and its transparency known, and keep it until the
// window's size changes: xcompmgr then draws a dark rectangle under every transparent
// pixel. Setting the window's opacity (to opaque: nothing else changes; the window
// manager copies it to the frame) makes it look at the window again. Done once the window
// and its frame are on screen, when the compositing manager watches the frame.
bool refresh_compositor_view(Shaper& s) {
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(s.window));
  if (!gw || !GDK_IS_X11_WINDOW(gw) || !gtk_widget_get_mapped(GTK_WIDGET(s.window))) return true;
  if (!gdk_screen_is_composited(s.screen)) return true;
  Display* dpy = GDK_WINDOW_XDISPLAY(gw);
  const ::Window xid = GDK_WINDOW_XID(gw);
  GdkDisplay* display = gdk_window_get_display(gw);
  gdk_x11_display_error_trap_push(display);
  XWindowAttributes a{};
  const bool viewable = XGetWindowAttributes(dpy, xid, &a) && a.map_state == IsViewable;
  if (viewable) {
    const unsigned long opaque = 0xffffffffUL;
    XChangeProperty(dpy, xid, gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_WINDOW_OPACITY"), XA_CARDINAL,
                    32, PropModeReplace, reinterpret_cast<const unsigned char*>(&opaque), 1);
    XFlush(dpy);
  }
  gdk_x11_display_error_trap_pop_ignored(display);
  return viewable;
}

void refresh_compositor_view_when_viewable(const Handle& s) {
  if (s->viewable_timer) g_source_remove(s->viewable_timer);
  struct Poll {
    Weak shaper;
    int left = kViewablePolls;
    int since_viewable = -1;  // ms since the first refresh; -1 before it
    std::size_t again = 0;    // the next of kRefreshAgainMs
  };
  s->viewable_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kViewablePollMs,
      +[](gpointer p) -> gboolean {
        auto* poll = static_cast<Poll*>(p);
        Handle s = poll->shaper.lock();
        if (!s) return G_SOURCE_REMOVE;
        if (poll->since_viewable < 0) {
          if (refresh_compositor_view(*s)) {
            poll->since_viewable = 0;
          } else if (--poll->left <= 0) {
            s->viewable_timer = 0;
            return G_SOURCE_REMOVE;
          }
          return G_SOURCE_CONTINUE;
        }
        // A busy compositing manager may take up the window's frame only after the first
        // refresh reached it: the same refresh a few times more, later each time.
        poll->since_viewable += static_cast<int>(kViewablePollMs);
        if (poll->since_viewable < kRefreshAgainMs[poll->again]) return G_SOURCE_CONTINUE;
        (void)refresh_compositor_view(*s);
        if (++poll->again < std::size(kRefreshAgainMs)) return G_SOURCE_CONTINUE;
        s->viewable_timer = 0;
        return G_SOURCE_REMOVE;
      },
      new Poll{s}, +[](gpointer p) { delete static_cast<Poll*>(p); });
}

}  // namespace

void hold_shape_across_frame_change(GtkWindow* window, int view_x, int view_y, int width, int height) {
  auto* handle = static_cast<Handle*>(g_object_get_data(G_OBJECT(window), "quillmoth-shaper"));
  if (!handle) return;
  Shaper& s = **handle;
  if (!s.page || !s.shape || !can_read(s)) return;
  cairo_region_t* region = cairo_region_copy(s.page);
  const int scale = window_scale(s);
  cairo_region_translate(region, view_x * scale, view_y * scale);
  cairo_rectangle_int_t bounds{0, 0, width * scale, height * scale};
  cairo_region_intersect_rectangle(region, &bounds);
  cairo_region_union(region, s.shape);
  set_shape(s, region);
  cairo_region_destroy(region);
}

bool window_shaped(GtkWindow* window) {
  auto* handle = static_cast<Handle*>(g_object_get_data(G_OBJECT(window), "quillmoth-shaper"));
  if (!handle) return false;
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  return gw && GDK_IS_X11_WINDOW(gw) && (*handle)->shape && (*handle)->shaped_xid == GDK_WINDOW_XID(gw);
}

void shape_window_to_page(GtkWindow* window, WebKitWebView* view) {
  auto* handle = new Handle(std::make_shared<Shaper>());
  Shaper& s = **handle;
  s.window = window;
  s.view = view;
  s.screen = gtk_widget_get_screen(GTK_WIDGET(window));
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&s.view));
  // The handle goes with the window.
  g_object_set_data_full(G_OBJECT(window), "quillmoth-shaper", handle, +[](gpointer p) { delete &handle_of(p); });
  s.composited_handler = g_signal_connect(s.screen, "composited-changed", G_CALLBACK(+[](GdkScreen*, gpointer p) {
                                            changed(handle_of(p));
                                          }), handle);
  g_signal_connect(window, "map", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                     changed(handle_of(p));
                     refresh_compositor_view_when_viewable(handle_of(p));
                   }), handle);
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEventConfigure* e, gpointer p) -> gboolean {
                     Shaper& s = *handle_of(p);
                     if (e->width != s.width || e->height != s.height) {
                       s.width = e->width;
                       s.height = e->height;
                       changed(handle_of(p));
                     }
                     return FALSE;
                   }), handle);
  // The page drew something new (a paint, an animation frame): what it covers may differ.
  s.draw_handler = g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer p) -> gboolean {
                                            if (!handle_of(p)->drawing_into_image) changed(handle_of(p));
                                            return FALSE;
                                          }), handle);
  // The view moved inside the window, or the window's size changed under it.
  s.allocate_handler = g_signal_connect_after(view, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer p) {
                                                cut_to_page(*handle_of(p));
                                              }), handle);
  s.load_handler = g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                                      if (e == WEBKIT_LOAD_FINISHED) changed(handle_of(p));
                                    }), handle);
}

}  // namespace quillmoth::platform::gtk
