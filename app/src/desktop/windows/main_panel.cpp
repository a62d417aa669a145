/*
 * Works out the panel window's frame in logical pixels and commits it for layout changes, drops,
 * settings updates and animated resizes. Most operations take the monitor's work area and the
 * panel's frame, choose a side and an along (x on the top edge, y on the sides), derive a corner
 * and pass the frame to commit_outer_clip. Only after that commit do they store the corner in
 * ctx.position, which later reads prefer to the window's own position, and then save or emit where
 * they do so. A missing panel or monitor gives an empty success, not an error.
 */
#include "desktop/windows/main_panel.h"
#include "settings/settings_store.h"
#include "desktop/windows/app_windows.h"
#include "desktop/windows/placement_watch.h"
#include "ipc/event_table.h"
#include "base/util/log.h"
#include "desktop/windows/native_surface.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace quillmoth::windows {

namespace {

// One snapshot in one unit: position and size are already divided by area.scale, so they compare
// directly with the work area.
struct PanelFrame {
  MonitorWorkArea area;
  Point position;  // logical
  Size size;       // logical
  Point centre() const { return {position.x + size.width / 2, position.y + size.height / 2}; }
};

// The work area, the panel's logical position and size; none when there is no panel or
// monitor.
Result<std::optional<PanelFrame>> read_frame(SurfaceContext& ctx, std::optional<Point> explicit_physical) {
  auto area = current_monitor_work_area(ctx);
  if (!area) return fail(area.error());
  if (!*area) return std::optional<PanelFrame>();
  auto p = current_logical_position(ctx, (*area)->scale, explicit_physical);
  if (!p) return fail(p.error());
  // The size is the window's own even when the position is explicit or remembered, so a centre can
  // mix the two: physical x 900 at scale 1.5 with an 800-wide frame gives 600 + 400 = 1000.
  auto rect = ctx.panel->outer_rect();
  if (!rect) return fail(rect.error());
  double s = (*area)->scale;
  return std::optional<PanelFrame>(PanelFrame{**area, *p, {rect->width / s, rect->height / s}});
}

// Where a drop leaves the orb (its corner, logical) and the point that picks its monitor:
// under the pointer that let go, which the window system tells where it can, else at the
// point the press held, from the corner the window manager moved the frame by (however
// the frame changed size meanwhile). A point held on the orb keeps its place on the orb;
// one elsewhere on a wider frame (a peek) gets the orb's middle. A frame no drag moved
// gives its own middle.
struct DropPlace {
  Point orb;
  Point under;
};

// Example: a 268-wide peek at (1246, 426) held at (244, 24), no pointer known, scale 1. The held
// point is (1490, 450); 244 lies beyond the orb, so x takes the middle, 24, while y keeps its 24,
// and the orb's corner becomes (1466, 426).
DropPlace drop_place(const PanelFrame& f, const std::optional<platform::PanelWindow::HeldDrag>& drag) {
  const Point middle = f.centre();
  if (!drag) return {{middle.x - kCollapsedSize / 2, middle.y - kCollapsedSize / 2}, middle};
  const double s = f.area.scale > 0 ? f.area.scale : 1;
  // A grip left of or above the corner counts as on it, so the offsets used below are never
  // negative.
  const double gx = std::max(0.0, drag->grip.x / s), gy = std::max(0.0, drag->grip.y / s);
  const Point held = drag->pointer ? Point{drag->pointer->x / s, drag->pointer->y / s}
                                   : Point{f.position.x + gx, f.position.y + gy};
  // Applied to each axis alone: a grip of (134, 20) on a peek becomes (24, 20).
  auto on_orb = [](double g) { return g <= kCollapsedSize ? g : kCollapsedSize / 2; };
  return {{held.x - on_orb(gx), held.y - on_orb(gy)}, held};
}

}  // namespace

bool dynamic_island_setting(SurfaceContext& ctx) {
  if (!ctx.settings) return false;
  return ctx.settings->with_lock([](PersistedSettings& s) { return s.app.dynamic_island_compatible; });
}

Result<Point> current_logical_position(SurfaceContext& ctx, double scale, std::optional<Point> explicit_physical) {
  if (explicit_physical) return Point{explicit_physical->x / scale, explicit_physical->y / scale};
  // Kept in physical pixels, so the scale passed in, not the one it was stored with, makes it
  // logical.
  if (auto remembered = ctx.position.get()) return Point{remembered->x / scale, remembered->y / scale};
  auto p = ctx.panel->outer_position();
  if (!p) return fail(p.error());
  return Point{p->x / scale, p->y / scale};
}

// Commits only; remembering, saving and emitting are left to the caller, which needs the returned
// corner for them.
Result<Point> set_main_window_frame(SurfaceContext& ctx, DockSide side, double along, PanelLayout layout,
                                    bool dynamic_island) {
  if (layout_forces_top(layout)) side = DockSide::top;
  auto area = current_monitor_work_area(ctx);
  if (!area) return fail(area.error());
  if (!*area) return Point{0, 0};
  Size size = layout_frame(layout, dynamic_island);
  Point corner;
  // Pinned layouts use the whole monitor, not the work area: with a 30-pixel bar on top, widgets
  // still go to y 0, at x (1920 - 800) / 2 = 560. Without bounds the work area stands in.
  if (layout_is_pinned(layout)) {
    auto bounds = current_monitor_bounds(ctx);
    if (!bounds) return fail(bounds.error());
    Rect b = *bounds ? **bounds : Rect{(*area)->x, (*area)->y, (*area)->width, (*area)->height};
    corner = pinned_point(b, size.width);
  } else {
    // The corner may differ from `along`, since the frame is kept within the work area: widgets
    // asked for at 224 - 400 = -176 end at x 0.
    corner = dock_point(**area, side, along, size.width, size.height);
  }
  if (auto st = commit_outer_clip(ctx, {corner.x, corner.y, size.width, size.height}, side); !st)
    return fail(st.error());
  return corner;
}

Status place_main_window_for_mode(SurfaceContext& ctx, PanelLayout layout, std::optional<Point> explicit_physical,
                                  std::optional<bool> dynamic_island) {
  if (!ctx.has_panel()) return {};
  auto frame = read_frame(ctx, explicit_physical);
  if (!frame) return fail(frame.error());
  if (!*frame) return {};
  const PanelFrame& f = **frame;
  // The side comes from where the panel is now, not from the saved dock.
  DockSide side = layout_forces_top(layout) ? DockSide::top : nearest_dock_side(f.area, f.centre());
  bool island = dynamic_island ? *dynamic_island : dynamic_island_setting(ctx);
  // A 48-wide orb at x 900 has its centre at 924, so 800-wide widgets start at 524.
  double along = side == DockSide::top ? f.centre().x - layout_frame(layout, island).width / 2 : f.position.y;
  auto corner = set_main_window_frame(ctx, side, along, layout, island);
  if (!corner) return fail(corner.error());
  remember_main_window_position(ctx, corner->x, corner->y, f.area.scale);
  // A layout's frame is no placement of the user's: a peek that opens and closes would
  // store its own wider frame and then the orb's again, and the next start would put the
  // orb where the peek once stood. Only a drop, a dock or a setting is saved.
  const double along_now = side == DockSide::top ? corner->x : corner->y;
  ctx.emit(events::kDockChanged, dock_change_json({side, along_now, false, corner->x, corner->y}));
  return {};
}

Result<DockChange> pinned_target_frame(SurfaceContext& ctx, PanelLayout layout, std::optional<bool> dynamic_island) {
  if (!ctx.has_panel()) return DockChange{};
  auto bounds = current_monitor_bounds(ctx);
  if (!bounds) return fail(bounds.error());
  // Unlike set_main_window_frame, this has no fallback to the work area: no bounds give the zero
  // change.
  if (!*bounds) return DockChange{};
  bool island = dynamic_island ? *dynamic_island : dynamic_island_setting(ctx);
  Point p = pinned_point(**bounds, layout_frame(layout, island).width);
  return DockChange{DockSide::top, p.x, false, p.x, p.y};
}

Result<std::optional<DockSide>> preview_dock_position(SurfaceContext& ctx) {
  if (!ctx.has_panel()) return std::optional<DockSide>();
  auto frame = read_frame(ctx, std::nullopt);
  if (!frame) return fail(frame.error());
  if (!*frame) return std::optional<DockSide>();
  // Measured from the centre, not the border: an orb at y 36 has its centre at 60 and previews the
  // top, one at y 37 previews nothing.
  return preview_dock_side((*frame)->area, (*frame)->centre());
}

Result<DockChange> dock_main_window_after_drag(SurfaceContext& ctx, std::optional<Point> explicit_physical) {
  if (!ctx.has_panel()) return DockChange{};
  // Where the window system has the window now: after a quick drag the last move heard of
  // may lie well before the drop.
  if (!explicit_physical) {
    if (auto placed = ctx.panel->placed_rect())
      explicit_physical = Point{static_cast<double>(placed->x), static_cast<double>(placed->y)};
  }
  // With neither an explicit nor a placed position, this falls back to the remembered one.
  auto frame = read_frame(ctx, explicit_physical);
  if (!frame) return fail(frame.error());
  if (!*frame) return DockChange{};
  const PanelFrame& f = **frame;
  // The orb goes under the pointer that let go, on the monitor under it, and docks at that
  // monitor's nearest edge. The window manager moves a frame by the point pressed: on a
  // wider frame (a peek) the press was rarely at its middle, and the middle may lie on the
  // next monitor.
  const auto drag = ctx.panel->take_drag();
  const DropPlace drop = drop_place(f, drag);
  const Point orb = drop.orb;
  // Position and width are logical here, while grip and pointer are physical as the drag gives
  // them.
  log::debug(kNativeLogTarget, "a dropped panel docks its orb",
             {{"x", std::to_string(f.position.x)}, {"y", std::to_string(f.position.y)},
              {"width", std::to_string(f.size.width)}, {"held_x", drag ? std::to_string(drag->grip.x) : "none"},
              {"held_y", drag ? std::to_string(drag->grip.y) : "none"},
              {"pointer", drag && drag->pointer ? fmt::format("{},{}", drag->pointer->x, drag->pointer->y) : "none"}});
  // The side is judged from the orb's centre, not the dropped frame's, which may be much wider.
  const Point centre{orb.x + kCollapsedSize / 2, orb.y + kCollapsedSize / 2};
  MonitorWorkArea area = f.area;
  // A 1 x 1 rectangle at the drop point finds the monitor there, using the scale that made the
  // point logical. If the lookup fails or finds none, the panel's own monitor stays.
  if (auto under = work_area_of(ctx, {drop.under.x, drop.under.y, 1, 1}, f.area.scale); under && *under)
    area = **under;
  DockSide side = nearest_dock_side(area, centre);
  Point snapped = snapped_collapsed_point(area, side, orb);
  double along = side == DockSide::top ? snapped.x : snapped.y;
  if (auto st = commit_outer_clip(ctx, {snapped.x, snapped.y, kCollapsedSize, kCollapsedSize}, side); !st)
    return fail(st.error());
  // Key and scale come from the monitor under the drop, which may not be the one the frame was
  // read on; the old scale would make the remembered physical position wrong.
  save_monitor_dock(ctx, area.key, side, along);
  remember_main_window_position(ctx, snapped.x, snapped.y, area.scale);
  DockChange change{side, along, false, snapped.x, snapped.y};
  ctx.emit(events::kDockChanged, dock_change_json(change));
  return change;
}

Status apply_settings_to_main_window(SurfaceContext& ctx, DockSide side) {
  if (!ctx.has_panel()) return {};
  auto area = current_monitor_work_area(ctx);
  if (!area) return fail(area.error());
  if (!*area) return {};
  // Read once, so that side and layout agree even if the flag changes meanwhile.
  const bool pinned = ctx.pinned.load();
  if (pinned) side = DockSide::top;
  // The panel's present place along the edge is dropped for the default. On a 1920-wide work area
  // the top default is 1868, though a pinned orb is committed at 936.
  double along = default_along(**area, side);
  auto corner = set_main_window_frame(ctx, side, along, pinned ? PanelLayout::pinned_collapsed : PanelLayout::collapsed,
                                      dynamic_island_setting(ctx));
  if (!corner) return fail(corner.error());
  remember_main_window_position(ctx, corner->x, corner->y, (*area)->scale);
  if (ctx.settings) {
    const std::string key = (*area)->key;
    ctx.settings->modify_and_save_later([&](PersistedSettings& s) {
      // While pinned this is the top set above, so a request for the left edge is stored as top
      // too.
      s.app.dock_side = side;
      s.monitor_docks[key] = MonitorDock{side, along};
    });
  }
  // The default along, not the clamped corner: the front end reads the rule, not the spot.
  ctx.emit(events::kDockChanged, dock_change_json({side, along, false, corner->x, corner->y}));
  return {};
}

void save_monitor_dock(SurfaceContext& ctx, const std::string& key, DockSide side, double along) {
  if (!ctx.settings) return;
  ctx.settings->modify_and_save_later([&](PersistedSettings& s) {
    // The global side also serves monitors without a dock of their own, see
    // saved_dock_for_current_monitor.
    s.app.dock_side = side;
    s.monitor_docks[key] = MonitorDock{side, along};
  });
}

Result<MonitorDock> saved_dock_for_current_monitor(SurfaceContext& ctx) {
  auto area = current_monitor_work_area(ctx);
  if (!area) return fail(area.error());
  if (!*area) return MonitorDock{DockSide::top, 0};
  if (!ctx.settings) return MonitorDock{DockSide::top, default_along(**area, DockSide::top)};
  return ctx.settings->with_lock([&](PersistedSettings& s) {
    // A monitor's own dock wins. One without an entry takes the global side but its own default
    // along, since a saved along belongs to another monitor's size. Using find keeps the lookup
    // from adding an entry.
    if (auto it = s.monitor_docks.find((*area)->key); it != s.monitor_docks.end()) return it->second;
    return MonitorDock{s.app.dock_side, default_along(**area, s.app.dock_side)};
  });
}

Status move_main_window(SurfaceContext& ctx, double x, double y) {
  if (!ctx.has_panel()) return {};
  auto scale = ctx.panel->scale_factor();
  if (!scale) return fail(scale.error());
  platform::PhysicalPoint p{to_physical(x, *scale), to_physical(y, *scale)};
  // No raise while the panel menu is open: some window managers focus a raised window.
  if (auto st = ctx.panel->move_to(p, ctx.pinned.load() && !panel_menu_visible(ctx)); !st) {
    // The shell takes the logical x and y, not the physical point. Without a shell the move's own
    // error is returned; if the shell fails too, the shell's.
    if (!ctx.shell) return fail(st.error());
    if (auto fallback = ctx.shell->set_window_position(kMainLabel, x, y); !fallback) return fail(fallback.error());
  } else if (auto rect = ctx.panel->outer_rect()) {
    // Only a direct move is watched, with the target corner and the present size; a size that
    // can't be read just skips the watch.
    watch_panel_placement(ctx, {p.x, p.y, rect->width, rect->height});
  }
  // The scale is read again because the move may have brought the panel to a monitor with another
  // one: logical 200 is remembered as 200 at scale 1 but as 300 at 1.5.
  auto again = ctx.panel->scale_factor();
  if (!again) return fail(again.error());
  remember_main_window_position(ctx, x, y, *again);
  return {};
}

void remember_main_window_position(SurfaceContext& ctx, double x, double y, double scale) {
  ctx.position.set({x * scale, y * scale});
}

Result<DockChange> resize_animated_panel_frame(SurfaceContext& ctx, double width, double height, bool pinned) {
  // Branches before any check, so a bad pinned size is refused with the pinned function's own
  // text.
  if (pinned) return resize_pinned_panel_window(ctx, width, height);
  if (!ctx.has_panel()) return DockChange{};
  auto frame = read_frame(ctx, std::nullopt);
  if (!frame) return fail(frame.error());
  if (!*frame) return DockChange{};
  // Checked after panel and monitor, so without a panel even 1 x 1 gives a zero change. The
  // isfinite tests are needed because NaN < 48 is false.
  if (!std::isfinite(width) || !std::isfinite(height) || width < 48 || height < 48)
    return fail("invalid animated panel size");
  const PanelFrame& f = **frame;
  DockSide side = nearest_dock_side(f.area, f.centre());
  // The inner max keeps the limit at 48 or more on a tiny work area. A width of 3000 on a
  // 1920-wide one becomes 1920.
  double w = std::min(width, std::max(f.area.width, 48.0));
  double h = std::min(height, std::max(f.area.height, 48.0));
  double along = side == DockSide::top ? f.centre().x - w / 2 : f.position.y;
  Point corner = dock_point(f.area, side, along, w, h);
  if (auto st = commit_outer_clip(ctx, {corner.x, corner.y, w, h}, side); !st) return fail(st.error());
  remember_main_window_position(ctx, corner.x, corner.y, f.area.scale);
  // The change is only returned: nothing is saved or emitted for a resize.
  return DockChange{side, side == DockSide::top ? corner.x : corner.y, false, corner.x, corner.y};
}

Result<DockChange> resize_pinned_panel_window(SurfaceContext& ctx, double width, double height) {
  if (!ctx.has_panel()) return DockChange{};
  auto bounds = current_monitor_bounds(ctx);
  if (!bounds) return fail(bounds.error());
  if (!*bounds) return DockChange{};
  if (!std::isfinite(width) || !std::isfinite(height) || width < 48 || height < 48)
    return fail("invalid pinned panel size");
  const Rect& b = **bounds;
  double w = std::min(width, std::max(b.width, 48.0));
  double h = std::min(height, std::max(b.height, 48.0));
  // Centred with the clamped width; a requested 3000 on a 1920-wide monitor would otherwise start
  // at -540.
  Point corner = pinned_point(b, w);
  if (auto st = commit_outer_clip(ctx, {corner.x, corner.y, w, h}, DockSide::top); !st) return fail(st.error());
  // The bounds carry no scale, so the panel is asked. A failure here comes after the commit: the
  // frame has changed but the position is not remembered.
  auto scale = ctx.panel->scale_factor();
  if (!scale) return fail(scale.error());
  remember_main_window_position(ctx, corner.x, corner.y, *scale);
  return DockChange{DockSide::top, corner.x, false, corner.x, corner.y};
}

Status prepare_layout_surface(SurfaceContext& ctx, PanelLayout layout, std::optional<Point> explicit_physical,
                              std::optional<bool>) {
  if (!ctx.has_panel()) return {};
  auto frame = read_frame(ctx, explicit_physical);
  if (!frame) return fail(frame.error());
  if (!*frame) return {};
  DockSide side = layout_forces_top(layout) ? DockSide::top : nearest_dock_side((*frame)->area, (*frame)->centre());
  if (layout_is_pinned(layout)) {
    // Only an error counts here: unreadable bounds stop a pinned layout, absent ones do not.
    if (auto bounds = current_monitor_bounds(ctx); !bounds) return fail(bounds.error());
  }
  // A backing that is already large enough is left alone, so preparing a layout it covers causes
  // no resize.
  auto r = ensure_fixed_webview_surface(ctx, layout_surface_height(layout), side);
  if (!r) return fail(r.error());
  return {};
}

Status show_main_window(SurfaceContext& ctx) {
  if (!ctx.shell || !ctx.shell->window_state(kMainLabel)) return {};
  if (auto st = ctx.shell->show_window(kMainLabel); !st) return st;
  return ctx.shell->focus_window(kMainLabel);
}

Status toggle_main_window(SurfaceContext& ctx) {
  if (!ctx.shell) return {};
  auto state = ctx.shell->window_state(kMainLabel);
  if (!state) return {};
  // Only visibility is tested, so a visible panel without focus is hidden, not focused.
  if (state->visible) return ctx.shell->hide_window(kMainLabel);
  if (auto st = ctx.shell->show_window(kMainLabel); !st) return st;
  return ctx.shell->focus_window(kMainLabel);
}

// The results of showing and placing are dropped, so the event and the broadcast follow even when
// either fails.
void show_task_list_view(SurfaceContext& ctx, const std::function<void()>& broadcast_tasks) {
  (void)show_main_window(ctx);
  (void)place_main_window_for_mode(ctx, ctx.pinned.load() ? PanelLayout::pinned_expanded : PanelLayout::expanded,
                                   std::nullopt, std::nullopt);
  ctx.emit(events::kPanelLayout, "expanded");
  if (broadcast_tasks) broadcast_tasks();
}

PanelLayout layout_for_panel_size(double w, double h) {
  if (std::isnan(w)) w = 0;
  if (std::isnan(h)) h = 0;
  // The first match wins, so the order matters: 600 x 300 also meets the expanded test but gives
  // widgets, while 599 x 300 gives expanded.
  if (w >= 600 && h >= 200) return PanelLayout::widgets;
  if (h >= 280) return PanelLayout::expanded;
  if (w >= 160) return PanelLayout::peek;
  return PanelLayout::collapsed;
}

// The namespace qualifier is needed: inside the class the bare name finds this member, which hides
// the free function.
Status PanelSurfacePort::show_main_window() { return windows::show_main_window(ctx_); }

// The requested size is ignored; the frame follows from the layout and the island flag.
Status PanelSurfacePort::place_main_window_for_mode(const SurfaceLayout& layout, std::optional<SurfaceSize>,
                                                    std::optional<bool> dynamic_island) {
  return windows::place_main_window_for_mode(ctx_, parse_surface_layout(layout), std::nullopt, dynamic_island);
}

}  // namespace quillmoth::windows
