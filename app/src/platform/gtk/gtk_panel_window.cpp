#include "platform/gtk/gtk_panel_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <glib-unix.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <optional>
#include <utility>
#include <cmath>

#include "platform/gtk/gdk_monitors.h"
#include "platform/gtk/gtk_window_shape.h"
#include "platform/gtk/monitor_list_cache.h"
#include "platform/kwin/kwin_pointer_watch.h"
#include "platform/x11/x11_stacking_watch.h"

// X11 last: its macros (None, Status, Bool) clash with the headers above.
#include <gdk/gdkx.h>
#include "platform/x11/x11_panel_pointer.h"
#undef Status
#undef None
#undef Bool

namespace quillmoth::platform::gtk {

namespace {

class GtkPanelWindow final : public PanelWindow {
 public:
  GtkPanelWindow(GtkWindow* window, WebKitWebView* view)
      : window_(window), view_(view), monitors_(gtk_widget_get_display(GTK_WIDGET(window))) {
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    GtkWidget* w = GTK_WIDGET(view_);
    GtkWidget* parent = gtk_widget_get_parent(w);
    g_object_ref(w);
    if (parent) gtk_container_remove(GTK_CONTAINER(parent), w);
    layout_ = gtk_layout_new(nullptr, nullptr);
    gtk_widget_set_app_paintable(layout_, TRUE);
    gtk_container_add(GTK_CONTAINER(window_), layout_);
    gtk_layout_put(GTK_LAYOUT(layout_), w, 0, 0);
    g_object_unref(w);
    gtk_widget_show_all(layout_);
    alive_ = true;
    visible_ = gtk_widget_get_visible(GTK_WIDGET(window_));
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       auto* me = static_cast<GtkPanelWindow*>(self);
                       me->alive_ = false;
                       me->stop_stacking_watch();
                       me->stop_kwin_watch();
                     }), this);
    g_signal_connect(window_, "unrealize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkPanelWindow*>(self)->stop_stacking_watch();
                       static_cast<GtkPanelWindow*>(self)->stop_kwin_watch();
                     }), this);
    g_signal_connect(window_, "realize", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkPanelWindow*>(self)->forget_place();
                       static_cast<GtkPanelWindow*>(self)->start_stacking_watch();
                     }), this);
    g_signal_connect(window_, "map", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkPanelWindow*>(self)->visible_ = true;
                       static_cast<GtkPanelWindow*>(self)->forget_place();
                     }), this);
    g_signal_connect(window_, "unmap", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                       static_cast<GtkPanelWindow*>(self)->visible_ = false;
                       static_cast<GtkPanelWindow*>(self)->forget_place();
                       static_cast<GtkPanelWindow*>(self)->stop_kwin_watch();
                     }), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkPanelWindow::on_configure), this);
    // Before the view's own handler, which takes the press.
    g_object_add_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer self) -> gboolean {
                       auto* me = static_cast<GtkPanelWindow*>(self);
                       me->pressed_at_ = std::chrono::steady_clock::now();
                       if (event->button.button == 1) me->note_press(event->button);
                       return FALSE;
                     }), this);
    // Also the release the shell hands the view once the window manager took the press for
    // a move: a copy of the press itself, its time and place, which no real release has.
    g_signal_connect(view_, "button-release-event", G_CALLBACK(+[](GtkWidget*, GdkEvent* event, gpointer self) -> gboolean {
                       auto* me = static_cast<GtkPanelWindow*>(self);
                       if (event->button.button != 1) return FALSE;
                       me->press_held_ = false;
                       if (me->pressed_root_ && event->button.time == me->press_time_ &&
                           *me->pressed_root_ == std::pair{event->button.x_root, event->button.y_root})
                         me->drag_begun_ = true;
                       return FALSE;
                     }), this);
    gtk_widget_add_events(GTK_WIDGET(window_), GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(window_, "enter-notify-event", G_CALLBACK(&GtkPanelWindow::on_crossing), this);
    g_signal_connect(window_, "leave-notify-event", G_CALLBACK(&GtkPanelWindow::on_crossing), this);
  }

  ~GtkPanelWindow() override {
    stop_renewal();
    stop_stacking_watch();
    stop_kwin_watch();
    if (settle_source_) g_source_remove(settle_source_);
    if (view_) {
      g_signal_handlers_disconnect_by_data(view_, this);
      g_object_remove_weak_pointer(G_OBJECT(view_), reinterpret_cast<gpointer*>(&view_));
    }
    if (window_) {
      g_signal_handlers_disconnect_by_data(window_, this);
      g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
  }

  bool exists() const override { return window_ != nullptr && alive_; }

  Result<double> scale_factor() const override {
    if (!exists()) return fail("window not found");
    return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window_)));
  }

  Result<std::optional<MonitorInfo>> current_monitor() const override {
    if (!exists()) return fail("window not found");
    // Among every monitor RandR lists, also those GDK leaves out; named by its connector,
    // so two monitors of one model keep docks of their own.
    auto frame = outer_rect();
    if (!frame) return fail(frame.error());
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) {
      if (!frame_extents_) {
        GdkRectangle r{};
        gdk_window_get_frame_extents(gw, &r);
        frame_extents_ = r;
      }
      const GdkRectangle& r = *frame_extents_;
      const int s = scale();
      *frame = PhysicalRect{r.x * s, r.y * s, r.width * s, r.height * s};
    }
    return monitor_among(*frame);
  }

  Result<std::optional<MonitorInfo>> monitor_of(const PhysicalRect& frame) const override {
    if (!exists()) return fail("window not found");
    if (auto m = monitor_among(frame)) return m;
    return current_monitor();
  }

  Result<PhysicalPoint> outer_position() const override {
    if (!exists()) return fail("window not found");
    if (!position_) {
      int x = 0, y = 0;
      gtk_window_get_position(window_, &x, &y);
      position_ = std::pair{x, y};
    }
    int s = scale();
    return PhysicalPoint{position_->first * s, position_->second * s};
  }

  Result<PhysicalRect> outer_rect() const override {
    auto p = outer_position();
    if (!p) return fail(p.error());
    int w = 0, h = 0;
    gtk_window_get_size(window_, &w, &h);
    // The size last asked for, not the one the window manager has applied so far: frames
    // placed around a centre from a lagging size drift along the edge.
    if (asked_size_) w = asked_size_->first, h = asked_size_->second;
    int s = scale();
    return PhysicalRect{p->x, p->y, w * s, h * s};
  }

  // A round trip to the X server: the window's size and where its top-left corner is on the
  // root window. The panel has no frame, so that corner is what the user sees; a window
  // manager that puts a frame around it anyway (weston's, with its shadow margin) makes
  // gdk_window_get_frame_extents answer with the frame's corner, not the panel's.
  Result<PhysicalRect> placed_rect() const override {
    if (!exists()) return fail("window not found");
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return outer_rect();
    GdkDisplay* display = gdk_window_get_display(gw);
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
    const Window xid = GDK_WINDOW_XID(gw);
    gdk_x11_display_error_trap_push(display);
    XWindowAttributes attributes{};
    bool read = XGetWindowAttributes(xdisplay, xid, &attributes) != 0;
    int root_x = 0, root_y = 0;
    Window child = 0;
    if (read) read = XTranslateCoordinates(xdisplay, xid, attributes.root, 0, 0, &root_x, &root_y, &child) != 0;
    if (gdk_x11_display_error_trap_pop(display) != 0 || !read) return fail("the window's place could not be read");
    // Before the window manager has mapped it, a window sits where it was made, not where
    // the desktop will put it: no answer yet.
    if (attributes.map_state != IsViewable) return fail("the window is not shown yet");
    return PhysicalRect{root_x, root_y, attributes.width, attributes.height};
  }

  // Through Xwayland a move that the compositor runs takes the button's release for itself,
  // and the X server may go on saying the button is held long after the drop: there a held
  // button is believed only while the press or the moves it brought are recent.
  bool pointer_button_held() const override {
    if (!exists()) return false;
    auto where = pointer_now();
    if (!where || !where->buttons) return false;
    if (!xwayland()) return true;
    const auto now = std::chrono::steady_clock::now();
    const auto recent = [&](const std::optional<std::chrono::steady_clock::time_point>& t) {
      return t && now - *t < kXwaylandHeldTrust;
    };
    return recent(pressed_at_) || recent(moved_at_);
  }

  std::optional<std::chrono::steady_clock::time_point> last_press() const override { return pressed_at_; }

  std::optional<HeldDrag> take_drag() override {
    if (!exists() || !drag_begun_ || !grip_) return std::nullopt;
    drag_begun_ = false;
    // A drop comes within moments of the window's last move; a drag that long ago never
    // reached one (a pinned panel's drag, which docks nowhere) is no drop's now.
    const auto last = moved_at_ && pressed_at_ && *moved_at_ > *pressed_at_ ? moved_at_ : pressed_at_;
    if (!last || std::chrono::steady_clock::now() - *last > kDragMemory) return std::nullopt;
    HeldDrag drag{*grip_, std::nullopt};
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (gw && GDK_IS_X11_WINDOW(gw) && !xwayland()) {
      if (auto where = pointer_now()) drag.pointer = PhysicalPoint{where->root_x, where->root_y};
    }
    return drag;
  }

  bool visible() const override { return alive_ && visible_; }

  Status set_frame(const PhysicalRect& f, bool topmost) override {
    if (!exists()) return fail("window not found");
    int s = scale();
    int w = std::max(1, f.width / s), h = std::max(1, f.height / s);
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = w;
    geometry.min_height = geometry.max_height = h;
    gtk_window_set_geometry_hints(window_, nullptr, &geometry,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(window_, w, h);
    gtk_window_move(window_, f.x / s, f.y / s);
    forget_place();
    if (asked_size_ != std::pair{w, h}) renew_page_backing_soon();
    // Resized under a held press (a peek still opening): the window manager's move, when it
    // begins, holds the new frame at the pressed place.
    if (press_held_ && pressed_root_) grip_ = grip_from(*pressed_root_, f.x / s, f.y / s);
    asked_size_ = std::pair{w, h};
    note_asked_position(f.x / s, f.y / s);
    if (topmost) raise();
    return {};
  }

  Status move_to(PhysicalPoint p, bool topmost) override {
    if (!exists()) return fail("window not found");
    int s = scale();
    gtk_window_move(window_, p.x / s, p.y / s);
    forget_place();
    note_asked_position(p.x / s, p.y / s);
    if (topmost) raise();
    return {};
  }

  Status set_backing_size(int width, int height) override {
    if (!exists()) return fail("window not found");
    stop_renewal();
    int s = scale();
    gtk_widget_set_size_request(GTK_WIDGET(view_), width / s, height / s);
    backing_.width = width;
    backing_.height = height;
    return {};
  }

  Status place_backing(int x, int y) override {
    if (!exists()) return fail("window not found");
    int s = scale();
    gtk_layout_move(GTK_LAYOUT(layout_), GTK_WIDGET(view_), x / s, y / s);
    if (asked_size_) hold_shape_across_frame_change(window_, x / s, y / s, asked_size_->first, asked_size_->second);
    backing_.x = x;
    backing_.y = y;
    return {};
  }

  Result<PhysicalRect> backing_rect() const override {
    if (!exists()) return fail("window not found");
    return backing_;
  }

  Status prepare_panel_style() override {
    if (!exists()) return fail("window not found");
    gtk_window_set_skip_taskbar_hint(window_, TRUE);
    gtk_window_set_skip_pager_hint(window_, TRUE);
    if (!gtk_widget_get_realized(GTK_WIDGET(window_)))
      gtk_window_set_type_hint(window_, GDK_WINDOW_TYPE_HINT_UTILITY);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    return {};
  }

  Status set_keep_above(bool on) override {
    if (!exists()) return fail("window not found");
    gtk_window_set_keep_above(window_, on);
    return {};
  }

  void assert_topmost() override {
    if (!exists()) return;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return;
    // Asking for keep-above again costs the window manager a state change; only when lost.
    if (!(gdk_window_get_state(gw) & GDK_WINDOW_STATE_ABOVE)) gtk_window_set_keep_above(window_, TRUE);
    raise_window(gw);
  }

  bool topmost_lost() override { return watch_ && watch_->topmost_lost(); }

  void set_stacking_handler(std::function<void()> handler) override {
    on_stacking_ = std::move(handler);
    start_stacking_watch();
  }

  void set_move_handler(std::function<void(PhysicalPoint)> handler) override { on_move_ = std::move(handler); }

  void set_pointer_handler(std::function<void(bool)> handler) override { on_pointer_ = std::move(handler); }

 private:
  // The window's place as last read from the X server, each read a few round trips: kept
  // until the window is moved, resized, mapped or unmapped, by us or by the window manager
  // (whose every change brings a configure event).
  void forget_place() const {
    frame_extents_.reset();
    position_.reset();
  }

  std::optional<MonitorInfo> monitor_among(const PhysicalRect& frame) const {
    const std::vector<MonitorInfo>& all = monitors_.monitors();
    if (auto i = monitor_index_for_frame(all, frame)) return all[*i];
    return std::nullopt;
  }

  int scale() const { return window_ ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(window_))) : 1; }

  void raise() {
    if (!exists()) return;
    gtk_window_set_keep_above(window_, TRUE);
    if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_))) raise_window(gw);
  }

  // A raise never takes the focus: the panel menu closes when it loses it.
  static void raise_window(GdkWindow* gw) {
    if (!GDK_IS_X11_WINDOW(gw)) {
      gdk_window_raise(gw);
      return;
    }
    GdkDisplay* display = gdk_window_get_display(gw);
    gdk_x11_display_error_trap_push(display);
    raise_above_others(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gw));
    gdk_x11_display_error_trap_pop_ignored(display);
  }

  // The stacking watch runs on a connection of its own, its events read from the main loop.
  void start_stacking_watch() {
    if (watch_ || !on_stacking_ || !exists()) return;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return;  // elsewhere the window manager alone keeps it above
    GdkDisplay* display = gdk_window_get_display(gw);
    gdk_display_sync(display);  // the other connection must find the window on the server
    watch_ = open_x11_stacking_watch(static_cast<std::uint32_t>(GDK_WINDOW_XID(gw)), gdk_display_get_name(display));
    if (!watch_) return;
    watch_source_ = g_unix_fd_add(watch_->fd(), G_IO_IN, &GtkPanelWindow::on_watch_readable, this);
    schedule_stacking_check();
  }

  void stop_stacking_watch() {
    if (watch_source_) g_source_remove(watch_source_);
    if (check_source_) g_source_remove(check_source_);
    watch_source_ = check_source_ = 0;
    watch_.reset();
  }

  static gboolean on_watch_readable(gint, GIOCondition, gpointer data) {
    auto* self = static_cast<GtkPanelWindow*>(data);
    const bool changed = self->watch_->take_events();
    if (!self->watch_->connected()) {
      self->watch_source_ = 0;
      self->stop_stacking_watch();
      return G_SOURCE_REMOVE;
    }
    if (changed) self->schedule_stacking_check();
    return G_SOURCE_CONTINUE;
  }

  // Merges a burst of changes into one check: at once after a quiet spell, otherwise 50 ms
  // after the previous check.
  void schedule_stacking_check() {
    if (check_source_) return;
    const gint64 since_ms = (g_get_monotonic_time() - last_check_us_) / 1000;
    const guint delay = since_ms >= kCheckSpacingMs ? 0 : static_cast<guint>(kCheckSpacingMs - since_ms);
    check_source_ = g_timeout_add(delay, &GtkPanelWindow::run_stacking_check, this);
  }

  static gboolean run_stacking_check(gpointer data) {
    auto* self = static_cast<GtkPanelWindow*>(data);
    self->check_source_ = 0;
    self->last_check_us_ = g_get_monotonic_time();
    if (self->on_stacking_) self->on_stacking_();
    // Events read while the check waited for its replies are not signalled by the socket.
    if (self->watch_ && self->watch_->events_waiting()) self->schedule_stacking_check();
    return G_SOURCE_REMOVE;
  }

  // WebKit lays each repaint of a transparent page over what the view's buffer held: a
  // pixel the page covers only in part (a round edge's soft rim) then keeps what was under
  // it. After the wide peek the orb's rim was the peek's opaque body, a hard stepped ring.
  // A view whose size changes gets a fresh buffer: once the panel's frame has settled
  // after a change of layout, the view is made a pixel wider, beyond the window's edge,
  // for a moment.
  void renew_page_backing_soon() {
    stop_renewal();
    renew_source_ = g_timeout_add(kRenewAfterMs, +[](gpointer p) -> gboolean {
      auto* self = static_cast<GtkPanelWindow*>(p);
      self->renew_source_ = 0;
      self->renew_page_backing();
      return G_SOURCE_REMOVE;
    }, this);
  }

  void renew_page_backing() {
    if (!exists() || !view_) return;
    int w = 0, h = 0;
    gtk_widget_get_size_request(GTK_WIDGET(view_), &w, &h);
    if (w <= 0 || h <= 0) return;
    gtk_widget_set_size_request(GTK_WIDGET(view_), w + 1, h);
    renewed_size_ = std::pair{w, h};
    renew_source_ = g_timeout_add(kRenewHoldMs, +[](gpointer p) -> gboolean {
      auto* self = static_cast<GtkPanelWindow*>(p);
      self->renew_source_ = 0;
      self->end_renewal();
      return G_SOURCE_REMOVE;
    }, this);
  }

  void end_renewal() {
    if (renewed_size_ && view_) gtk_widget_set_size_request(GTK_WIDGET(view_), renewed_size_->first, renewed_size_->second);
    renewed_size_.reset();
  }

  void stop_renewal() {
    if (renew_source_) g_source_remove(renew_source_);
    renew_source_ = 0;
    end_renewal();
  }

  // A press of the first button, held from the window's corner: the place last asked for
  // while the window manager may not have applied it yet (it will before a move the press
  // starts), else the one on the screen, read now (the window may have moved since the
  // program last heard of its place). No drag has begun from it yet.
  void note_press(const GdkEventButton& press) {
    drag_begun_ = false;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return;
    int ox = 0, oy = 0;
    if (!asked_.empty() && g_get_monotonic_time() - asked_.back().at_us <= kAskedMemoryUs)
      ox = asked_.back().x, oy = asked_.back().y;
    else
      gdk_window_get_origin(gw, &ox, &oy);
    pressed_root_ = std::pair{press.x_root, press.y_root};
    press_time_ = press.time;
    press_held_ = true;
    grip_ = grip_from(*pressed_root_, ox, oy);
  }

  PhysicalPoint grip_from(std::pair<double, double> root, int corner_x, int corner_y) const {
    const int s = scale();
    return {static_cast<int>(std::lround((root.first - corner_x) * s)),
            static_cast<int>(std::lround((root.second - corner_y) * s))};
  }

  // Remembers a place the panel was sent to (logical), forgetting those long answered.
  void note_asked_position(int x, int y) {
    const gint64 now = g_get_monotonic_time();
    while (!asked_.empty() && (now - asked_.front().at_us > kAskedMemoryUs || asked_.size() >= kAskedMax))
      asked_.pop_front();
    asked_.push_back({x, y, now});
  }

  bool was_asked(int x, int y) const {
    const gint64 now = g_get_monotonic_time();
    for (const auto& a : asked_)
      if (a.x == x && a.y == y && now - a.at_us <= kAskedMemoryUs) return true;
    return false;
  }

  // Moves the program asked for are not reported: while the window manager works through
  // a quick run of them (a layout's animation), their configure events come late, and a
  // late one read as a move would put the panel back where it was a frame ago.
  static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<GtkPanelWindow*>(data);
    self->forget_place();
    int s = self->scale();
    PhysicalPoint p{event->x * s, event->y * s};
    if (self->last_reported_ && *self->last_reported_ == p) return FALSE;  // only real moves count
    self->last_reported_ = p;
    self->moved_at_ = std::chrono::steady_clock::now();
    if (self->was_asked(event->x, event->y)) return FALSE;
    // Moved by someone else (a drag): a later return to a place once asked for is a move.
    self->asked_.clear();
    if (self->on_move_) self->on_move_(p);
    return FALSE;
  }

  // The pointer came over the top-level window or left it. Moves into and out of the
  // window's own inner windows (the layout, the view) are no crossing of the window. Which
  // crossing came last says little on a busy machine or after a jump of the pointer (an
  // enter of a window that grew under it may come after the leave): once the crossings
  // have been quiet for a moment, the pointer's real place decides.
  //
  // Through Xwayland the pointer's place as the X server tells it stays where the pointer
  // last was over an X11 window while it is over a Wayland window or the bare desktop, and
  // a stale place may lie inside the panel: there a leave stands while that place has not
  // moved since it (a pointer back over any X11 window moves it, or brings an enter).
  static gboolean on_crossing(GtkWidget*, GdkEventCrossing* event, gpointer data) {
    auto* self = static_cast<GtkPanelWindow*>(data);
    if (event->detail == GDK_NOTIFY_INFERIOR) return FALSE;
    self->left_at_.reset();
    if (event->type == GDK_LEAVE_NOTIFY && self->xwayland()) {
      if (auto where = self->pointer_now()) self->left_at_ = std::pair{where->root_x, where->root_y};
    }
    self->schedule_settle();
    return FALSE;
  }

  bool xwayland() const {
    if (!xwayland_) {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
      xwayland_ = GDK_IS_X11_DISPLAY(display) && x_server_is_xwayland(GDK_DISPLAY_XDISPLAY(display));
    }
    return *xwayland_;
  }

  void schedule_settle() {
    if (settle_source_) g_source_remove(settle_source_);
    settle_source_ = g_timeout_add(kSettleMs, &GtkPanelWindow::settle_pointer, this);
  }

  static gboolean settle_pointer(gpointer data) {
    auto* self = static_cast<GtkPanelWindow*>(data);
    self->settle_source_ = 0;
    if (!self->exists()) return G_SOURCE_REMOVE;
    auto where = self->pointer_now();
    if (!where) return G_SOURCE_REMOVE;
    self->follow_kwin_pointer(where->inside);
    if (self->left_at_ && *self->left_at_ == std::pair{where->root_x, where->root_y}) where->inside = false;
    if (self->kwin_over_ == false) where->inside = false;
    // A pointer that left with a button held may be a press the page has yet to hand to the
    // window manager as a move: its release or the window's arrival brings a crossing.
    if (!where->inside && where->buttons) return G_SOURCE_REMOVE;
    if (self->pointer_over_ == where->inside) return G_SOURCE_REMOVE;
    self->pointer_over_ = where->inside;
    if (self->on_pointer_) self->on_pointer_(where->inside);
    return G_SOURCE_REMOVE;
  }

  // Through KWin's Xwayland the X server may not see the pointer go at all (an absolute
  // move over a Wayland window or the bare desktop): while the X server has the pointer
  // inside the panel, KWin is asked where it really is. A report of KWin's is fresher than
  // any place the X server kept.
  void follow_kwin_pointer(bool x_inside) {
    if (!x_inside) return stop_kwin_watch();
    if (kwin_watch_ || kwin_failed_ || !xwayland() || !kwin::kwin_present()) return;
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return;
    kwin_watch_ = std::make_unique<kwin::KwinPointerWatch>(GDK_WINDOW_XID(gw), [this](bool over) {
      kwin_over_ = over;
      if (over) left_at_.reset();
      schedule_settle();
    });
  }

  void stop_kwin_watch() {
    if (!kwin_watch_) return;
    // A desktop whose KWin will not run the script is not asked again.
    if (!kwin_watch_->error().empty()) kwin_failed_ = true;
    kwin_watch_.reset();
    kwin_over_.reset();
  }

  std::optional<PointerOverWindow> pointer_now() const {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window_));
    if (!gw) return std::nullopt;
    GdkDisplay* display = gdk_window_get_display(gw);
    if (GDK_IS_X11_WINDOW(gw)) {
      gdk_x11_display_error_trap_push(display);
      auto where = pointer_over_window(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gw));
      gdk_x11_display_error_trap_pop_ignored(display);
      return where;
    }
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    int x = 0, y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position(gw, pointer, &x, &y, &mask);
    PointerOverWindow out;
    out.inside = x >= 0 && y >= 0 && x < gdk_window_get_width(gw) && y < gdk_window_get_height(gw);
    out.buttons = (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) != 0;
    out.root_x = x, out.root_y = y;
    return out;
  }

  GtkWindow* window_;
  WebKitWebView* view_;
  mutable MonitorListCache monitors_;
  mutable std::optional<GdkRectangle> frame_extents_;  // logical
  mutable std::optional<std::pair<int, int>> position_;  // logical, as gtk_window_get_position gives it
  GtkWidget* layout_ = nullptr;
  PhysicalRect backing_{0, 0, 0, 0};
  std::atomic<bool> alive_{false};
  std::atomic<bool> visible_{false};
  std::optional<PhysicalPoint> last_reported_;
  std::optional<std::chrono::steady_clock::time_point> pressed_at_;
  std::optional<std::chrono::steady_clock::time_point> moved_at_;
  std::optional<PhysicalPoint> grip_;
  std::optional<std::pair<double, double>> pressed_root_;  // logical
  guint32 press_time_ = 0;
  bool press_held_ = false;  // as the view saw it: its release, or the shell's stand-in for it
  bool drag_begun_ = false;  // the window manager took the last press for a move
  static constexpr std::chrono::seconds kDragMemory{5};
  static constexpr std::chrono::milliseconds kXwaylandHeldTrust{1500};
  std::optional<std::pair<int, int>> asked_size_;  // logical
  struct AskedPosition {
    int x, y;  // logical
    gint64 at_us;
  };
  std::deque<AskedPosition> asked_;
  static constexpr gint64 kAskedMemoryUs = 1'000'000;
  static constexpr std::size_t kAskedMax = 64;
  std::function<void(PhysicalPoint)> on_move_;
  std::function<void(bool)> on_pointer_;
  bool pointer_over_ = false;
  mutable std::optional<bool> xwayland_;
  std::optional<std::pair<int, int>> left_at_;  // the X server's pointer place at a leave (Xwayland)
  std::unique_ptr<kwin::KwinPointerWatch> kwin_watch_;
  std::optional<bool> kwin_over_;  // KWin's last word on the pointer, while it is asked
  bool kwin_failed_ = false;
  guint settle_source_ = 0;
  // Long enough for the crossings of one pointer move to arrive, short beside a hover.
  static constexpr guint kSettleMs = 60;
  guint renew_source_ = 0;
  std::optional<std::pair<int, int>> renewed_size_;  // the view's own size while it is a pixel wider
  // After the last frame of a layout's animation; long enough for the page to draw there.
  static constexpr guint kRenewAfterMs = 250;
  static constexpr guint kRenewHoldMs = 30;
  std::function<void()> on_stacking_;
  std::unique_ptr<X11StackingWatch> watch_;
  guint watch_source_ = 0;
  guint check_source_ = 0;
  gint64 last_check_us_ = 0;
  static constexpr gint64 kCheckSpacingMs = 50;
};

}  // namespace

std::unique_ptr<PanelWindow> make_gtk_panel_window(GtkWindow* window, WebKitWebView* view) {
  if (!window || !view) return nullptr;
  return std::make_unique<GtkPanelWindow>(window, view);
}

}  // namespace quillmoth::platform::gtk
