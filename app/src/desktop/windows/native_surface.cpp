/*
 * Keeps a large web view behind a small panel window and reads the monitors in logical units.
 * commit_outer_clip is the full path: it has ensure_fixed_webview_surface bring the backing to
 * size, then frames the window, shifts the backing inside it and hands the placed frame to the
 * placement watch. The size last applied is cached in ctx.surface under ctx.surface_mutex, tagged
 * with the window generation, so a matching request costs no resize.
 */
#include "desktop/windows/native_surface.h"

#include <cmath>
#include <future>

#include "base/util/log.h"
#include "desktop/windows/app_windows.h"
#include "desktop/windows/placement_watch.h"
#include "settings/settings.h"

namespace quillmoth::windows {

namespace {

std::unexpected<Error> surface_failure(const Error& error) {
  log::error(kNativeLogTarget, "native surface operation failed", {{"error", error}});
  return fail(error);
}

// The scale must not be zero, so both callers replace one of 0 or less with 1. At 1.5 a width of
// 1920 becomes 1280.
Rect logical(const platform::PhysicalRect& r, double scale) {
  return {r.x / scale, r.y / scale, r.width / scale, r.height / scale};
}

// Sizes and places the backing; main thread only.
Result<FixedSurface> resize_webview_backing(SurfaceContext& ctx, std::uint64_t generation, double scale,
                                            double logical_height, std::int32_t width, std::int32_t height,
                                            std::int32_t offset_x) {
  auto current = ctx.panel->backing_rect();
  if (!current) return fail(current.error());
  if (current->width != width || current->height != height) {
    if (auto st = ctx.panel->set_backing_size(width, height); !st) return fail(st.error());
    log::info(kNativeLogTarget, "resize backing: initialization, DPI change, or larger height",
              {{"physical_width", std::to_string(width)},
               {"physical_height", std::to_string(height)},
               {"scale", std::to_string(scale)}});
  }
  // The vertical shift is kept as it stands, since only commit_outer_clip works it out.
  if (auto st = ctx.panel->place_backing(offset_x, current->y); !st) return fail(st.error());
  FixedSurface fresh{generation, logical_height, width, height};
  // Reached only once sizing and placing have both succeeded; a failure keeps the old cache entry,
  // so the next call tries again.
  std::lock_guard lock(ctx.surface_mutex);
  ctx.surface = fresh;
  return fresh;
}

}  // namespace

namespace {

// A monitor's work area in logical units, keyed by its name (or its place when it has none).
Result<std::optional<MonitorWorkArea>> work_area_in(const Result<std::optional<platform::MonitorInfo>>& monitor) {
  if (!monitor) return fail(monitor.error());
  if (!*monitor) return std::optional<MonitorWorkArea>();
  const auto& m = **monitor;
  double s = m.scale > 0 ? m.scale : 1;
  Rect area = logical(m.work_area, s);
  MonitorWorkArea out{m.name, area.x, area.y, area.width, area.height, s};
  if (out.key.empty()) out.key = monitor_position_key(area.x, area.y);
  return std::optional<MonitorWorkArea>(out);
}

}  // namespace

Result<std::optional<MonitorWorkArea>> current_monitor_work_area(SurfaceContext& ctx) {
  if (!ctx.has_panel()) return std::optional<MonitorWorkArea>();
  return work_area_in(ctx.panel->current_monitor());
}

// The frame is turned physical with the caller's scale, but the result is in the found monitor's
// own scale, and the two can differ.
Result<std::optional<MonitorWorkArea>> work_area_of(SurfaceContext& ctx, const Rect& frame, double scale) {
  if (!ctx.has_panel()) return std::optional<MonitorWorkArea>();
  return work_area_in(ctx.panel->monitor_of({to_physical(frame.x, scale), to_physical(frame.y, scale),
                                             to_physical(frame.width, scale), to_physical(frame.height, scale)}));
}

Result<std::optional<Rect>> current_monitor_bounds(SurfaceContext& ctx) {
  if (!ctx.has_panel()) return std::optional<Rect>();
  auto monitor = ctx.panel->current_monitor();
  if (!monitor) return fail(monitor.error());
  if (!*monitor) return std::optional<Rect>();
  double s = (*monitor)->scale > 0 ? (*monitor)->scale : 1;
  return std::optional<Rect>(logical((*monitor)->bounds, s));
}

Result<FixedSurface> ensure_fixed_webview_surface(SurfaceContext& ctx, double height, DockSide side) {
  if (!ctx.has_panel()) return fail("window not found");
  auto scale = ctx.panel->scale_factor();
  if (!scale) return fail(scale.error());
  std::optional<FixedSurface> cache;
  std::uint64_t generation;
  {
    std::lock_guard lock(ctx.surface_mutex);
    cache = ctx.surface;
    generation = ctx.window_generation;
  }
  // A cache from another window generation counts for nothing, its height included.
  const bool same_window = cache && cache->window_generation == generation;
  const double cached_height = same_window ? cache->logical_height : 0;
  const std::int32_t width = to_physical(kBackingWidth, *scale);
  // NaN is replaced before the maximum is taken: it compares false with everything, so as the
  // first element it would win.
  const double wanted = std::isnan(height) ? cached_height : height;
  // With 600 cached, a request for 450 still gives 600, which is how the backing avoids shrinking
  // within one window.
  const double logical_height = std::max({wanted, cached_height, kBackingMinHeight});
  const std::int32_t physical_height = to_physical(logical_height, *scale);

  // Sizes are compared in physical pixels, so a scale change misses the cache. A hit returns
  // without placing the backing, and an unreadable backing counts as a miss.
  if (same_window && cache->width == width && cache->height == physical_height && ctx.panel->backing_rect())
    return *cache;

  auto rect = ctx.panel->outer_rect();
  if (!rect) return fail(rect.error());
  const std::int32_t offset_x = backing_offset_x(side, rect->width / *scale, *scale);
  const double s = *scale;

  // On the main thread the work runs directly, because waiting here for a posted task would block
  // the thread that has to run it.
  if (!ctx.post_to_main || std::this_thread::get_id() == ctx.main_thread) {
    auto r = resize_webview_backing(ctx, generation, s, logical_height, width, physical_height, offset_x);
    if (!r) return surface_failure(r.error());
    return r;
  }
  // Shared with the task, so the promise still exists if the task runs after the wait below has
  // given up. ctx is captured by reference and must outlive the task.
  auto reply = std::make_shared<std::promise<Result<FixedSurface>>>();
  auto answer = reply->get_future();
  ctx.post_to_main([&ctx, reply, generation, s, logical_height, width, physical_height, offset_x] {
    reply->set_value(resize_webview_backing(ctx, generation, s, logical_height, width, physical_height, offset_x));
  });
  // Giving up does not cancel the task: it may still resize the backing and update the cache
  // later.
  if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
    return surface_failure("timed out waiting for the main thread");
  auto r = answer.get();
  if (!r) return surface_failure(r.error());
  return r;
}

Status commit_outer_clip(SurfaceContext& ctx, const Rect& frame, DockSide side) {
  if (!ctx.has_panel()) return fail("window not found");
  auto scale = ctx.panel->scale_factor();
  if (!scale) return fail(scale.error());
  auto backing = ensure_fixed_webview_surface(ctx, frame.height, side);
  if (!backing) return fail(backing.error());

  const double s = *scale;
  platform::PhysicalRect target{to_physical(frame.x, s), to_physical(frame.y, s), to_physical(frame.width, s),
                                to_physical(frame.height, s)};
  // Uses the width about to be applied, whereas ensure_fixed_webview_surface placed the backing by
  // the window's current width.
  const std::int32_t offset_x = backing_offset_x(side, frame.width, s);
  log::info(kNativeLogTarget, "commit outer clip; backing unchanged",
            {{"side", std::string(dock_side_text(side))},
             {"x", std::to_string(target.x)},
             {"y", std::to_string(target.y)},
             {"width", std::to_string(target.width)},
             {"height", std::to_string(target.height)},
             {"offset_x", std::to_string(offset_x)},
             {"backing_width", std::to_string(backing->width)},
             {"backing_height", std::to_string(backing->height)}});

  // While pinned and centred at the top, a frame asked for at the work area's top goes to
  // the monitor's top; the page stays where it was asked for, so the backing moves down.
  const bool pinned = ctx.pinned.load();
  int final_y = target.y;
  if (pinned) {
    // If the monitor can't be read or there is none, the requested y stands and the commit goes
    // on.
    if (auto monitor = ctx.panel->current_monitor(); monitor && *monitor) {
      const auto& m = **monitor;
      final_y = pinned_top_snap_y(target.x, target.y, target.width, m.bounds.x, m.bounds.y, m.bounds.width,
                                  m.work_area.y);
    }
  }
  platform::PhysicalRect placed = target;
  placed.y = final_y;
  // No raise while the panel menu is open: it closes when it loses the focus, which some
  // window managers give a raised window.
  if (auto st = ctx.panel->set_frame(placed, pinned && !panel_menu_visible(ctx)); !st)
    return surface_failure(st.error());
  // Asked for y 30 and lifted to 0, the backing sits at 30 inside the window; without a lift the
  // difference is 0, which clears an earlier shift.
  if (auto st = ctx.panel->place_backing(offset_x, target.y - final_y); !st) return surface_failure(st.error());
  // The watch gets the frame as placed, lift included, not the one asked for.
  watch_panel_placement(ctx, placed);
  return {};
}

}  // namespace quillmoth::windows
