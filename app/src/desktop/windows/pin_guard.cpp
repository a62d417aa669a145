#include "desktop/windows/pin_guard.h"
#include "settings/settings_store.h"

#include "desktop/windows/app_windows.h"
#include "desktop/windows/main_panel.h"
#include "desktop/windows/native_surface.h"
#include "desktop/windows/placement_watch.h"
#include "base/util/log.h"
#include "ipc/event_table.h"

namespace quillmoth::windows {

Status set_main_window_pinned(SurfaceContext& ctx, bool pinned) {
  ctx.pinned.store(pinned);
  if (!ctx.has_panel()) return {};
  return ctx.panel->set_keep_above(true);
}

Status apply_pin_setting(SurfaceContext& ctx, bool on) {
  if (on) {
    if (auto st = set_main_window_pinned(ctx, true); !st) return st;
  } else if (ctx.has_panel()) {
    if (auto st = ctx.panel->set_keep_above(true); !st) return st;
  }
  if (ctx.settings) ctx.settings->modify_and_save_later([&](PersistedSettings& s) { s.app.always_on_top = on; });
  return {};
}

namespace {

// After this many raises in a row that did not bring the panel back on top (a window of a
// higher layer, or another program that keeps raising its own window), the guard raises
// at most once a second, so that two such programs do not keep the machine busy.
constexpr int kFruitlessRaises = 3;
constexpr auto kFruitlessSpacing = std::chrono::seconds(1);

// The guard's check, run on each change of the stacking order: raises only a pinned,
// visible panel that something now covers or that lost its keep-above state.
// None while the panel menu is open: its closing restacks, which brings the next check.
void guard_window_topmost(SurfaceContext& ctx) {
  if (!ctx.has_panel() || !ctx.pinned.load() || !ctx.panel->visible()) return;
  if (panel_menu_visible(ctx)) return;
  if (!ctx.panel->topmost_lost()) {
    ctx.guard.fruitless_raises = 0;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (ctx.guard.fruitless_raises >= kFruitlessRaises && now - ctx.guard.last_raise < kFruitlessSpacing) return;
  ctx.panel->assert_topmost();
  ctx.guard.last_raise = now;
  ++ctx.guard.fruitless_raises;
}

}  // namespace

Status start_topmost_guard(SurfaceContext& ctx) {
  if (!ctx.has_panel()) return {};
  if (!ctx.edge_placement_unavailable.empty())
    log::warn("windows::pin_guard", "the panel cannot be placed at a screen edge in this session",
              {{"reason", ctx.edge_placement_unavailable}});
  if (ctx.shell) {
    if (auto st = ctx.shell->set_skip_taskbar(kMainLabel, true); !st) return st;
  }
  if (auto st = ctx.panel->prepare_panel_style(); !st) return st;
  if (!ctx.guard_started.exchange(true)) {
    ctx.panel->set_stacking_handler([&ctx] { guard_window_topmost(ctx); });
  }
  bool island = false, on_top = true;
  if (ctx.settings) {
    ctx.settings->with_lock([&](PersistedSettings& s) {
      island = s.app.dynamic_island_compatible;
      on_top = s.app.always_on_top;
    });
  }
  ctx.pinned.store(on_top);
  if (auto st = ctx.panel->set_keep_above(true); !st) return st;
  auto dock = saved_dock_for_current_monitor(ctx);
  if (!dock) return fail(dock.error());
  auto corner = set_main_window_frame(ctx, dock->side, dock->along,
                                      on_top ? PanelLayout::pinned_collapsed : PanelLayout::collapsed, island);
  if (!corner) return fail(corner.error());
  auto area = current_monitor_work_area(ctx);
  if (!area) return fail(area.error());
  if (*area) remember_main_window_position(ctx, corner->x, corner->y, (*area)->scale);
  ctx.panel->set_move_handler([&ctx](platform::PhysicalPoint p) { on_main_window_moved(ctx, p); });
  // The page closes a peek when the pointer leaves; after the panel menu was open the page
  // alone misses that leave, so the window system's first leave since then is passed on.
  // Other leaves are the page's own: a press that becomes the window manager's move makes
  // crossings of its own, and passing those on would close the peek under the drag.
  ctx.panel->set_pointer_handler([&ctx](bool over) { on_panel_pointer(ctx, over); });
  return {};
}

namespace {

// The re-anchor after the last of a burst of moves; while a button is still held (the
// user paused mid-drag) it waits for the drop, which may bring no further move.
void schedule_reanchor(SurfaceContext& ctx, std::uint64_t generation) {
  ctx.later.run_after(ctx.reanchor_delay, [&ctx, generation] {
    if (ctx.position.moves.load() != generation) return;  // a later move has its own check
    ctx.run_on_main([&ctx, generation] {
      if (ctx.position.moves.load() != generation) return;
      if (ctx.has_panel() && ctx.panel->pointer_button_held()) return schedule_reanchor(ctx, generation);
      (void)reanchor_pinned_panel(ctx);
    });
  });
}

}  // namespace

void on_main_window_moved(SurfaceContext& ctx, platform::PhysicalPoint physical) {
  ctx.position.set({static_cast<double>(physical.x), static_cast<double>(physical.y)});
  const std::uint64_t generation = ++ctx.position.moves;
  // The desktop's answer to a place the panel asked for is read back, not re-anchored:
  // re-anchoring would ask for the same place again, and the desktop answer the same.
  if (move_answers_placement(ctx)) return;
  schedule_reanchor(ctx, generation);
}

Status reanchor_pinned_panel(SurfaceContext& ctx) {
  if (!ctx.has_panel()) return {};
  auto area = current_monitor_work_area(ctx);
  if (!area) return fail(area.error());
  if (!*area) return {};
  auto rect = ctx.panel->outer_rect();
  if (!rect) return fail(rect.error());
  const double s = (*area)->scale;
  const double w = rect->width / s, h = rect->height / s;
  if (ctx.pinned.load()) {
    auto bounds = current_monitor_bounds(ctx);
    if (!bounds) return fail(bounds.error());
    if (!*bounds) return {};
    PanelLayout layout = pinned_layout_for_size(w, h);
    double width = layout_frame(layout, dynamic_island_setting(ctx)).width;
    auto pos = ctx.panel->outer_position();
    if (!pos) return fail(pos.error());
    Point here{pos->x / s, pos->y / s};
    Point target = pinned_point(**bounds, width);
    if (within_reanchor_tolerance(here, target)) return {};
    ctx.emit(events::kPinnedReanchor, dock_change_json({DockSide::top, target.x, false, target.x, target.y}));
    return {};
  }
  if (!panel_is_collapsed(w, h)) {
    // An open panel stays where it was dropped, but not partly off the screen.
    const Point here{rect->x / s, rect->y / s};
    const Point inside = clamp_into_area(**area, {here.x, here.y, w, h});
    if (within_reanchor_tolerance(here, inside)) return {};
    return move_main_window(ctx, inside.x, inside.y);
  }
  auto change = dock_main_window_after_drag(ctx, std::nullopt);
  if (!change) return fail(change.error());
  return {};
}

}  // namespace quillmoth::windows
