#include "desktop/windows/placement_watch.h"
#include "desktop/windows/pin_guard.h"

#include <cmath>

#include <fmt/format.h>

#include "base/util/log.h"
#include "desktop/windows/app_windows.h"
#include "desktop/windows/native_surface.h"

namespace quillmoth::windows {

namespace {

// Reads of an unsettled place before it counts as settled anyway (about 1.2 s in all).
constexpr int kPlacementReads = 4;
constexpr int kPlacementUnshownReads = 20;
// Puts back of a place off the screen in a row, and asks again of a place the desktop
// chose instead: a desktop that insists is not fought further.
constexpr int kOffScreenRetries = 2;
constexpr int kElsewhereRetries = 1;
// A move the program did not ask for, this soon after an ask and with no button held, is
// the desktop's answer to it.
constexpr std::chrono::milliseconds kDesktopAnswerWindow{1500};

// A press on the panel this recent, and a place this far (logical) from the one asked for:
// the user's drag, not the desktop's answer, which moves a panel a little (below a top
// bar, back into the screen). Through Xwayland the compositor runs the drag, and the X
// server may say no button is held while it does.
constexpr std::chrono::seconds kPressReach{30};
constexpr double kDesktopAnswerReach = 96;

bool dragged_far(SurfaceContext& ctx, const platform::PhysicalRect& asked, double x, double y) {
  auto pressed = ctx.panel->last_press();
  if (!pressed || std::chrono::steady_clock::now() - *pressed > kPressReach) return false;
  auto scale = ctx.panel->scale_factor();
  const double s = scale && *scale > 0 ? *scale : 1;
  return std::abs(x - asked.x) / s > kDesktopAnswerReach || std::abs(y - asked.y) / s > kDesktopAnswerReach;
}

bool placement_near(const Rect& a, const Rect& b) {
  return std::abs(a.x - b.x) <= 1 && std::abs(a.y - b.y) <= 1 && std::abs(a.width - b.width) <= 1 &&
         std::abs(a.height - b.height) <= 1;
}

Rect placement_logical(const platform::PhysicalRect& r, double scale) {
  return {r.x / scale, r.y / scale, r.width / scale, r.height / scale};
}

std::vector<log::Field> placement_fields(const platform::PhysicalRect& asked,
                                                    const platform::PhysicalRect& placed) {
  return {{"asked_x", std::to_string(asked.x)},     {"asked_y", std::to_string(asked.y)},
          {"asked_width", std::to_string(asked.width)}, {"asked_height", std::to_string(asked.height)},
          {"x", std::to_string(placed.x)},          {"y", std::to_string(placed.y)},
          {"width", std::to_string(placed.width)},  {"height", std::to_string(placed.height)}};
}

// Without a main loop to post to (a test driving the checks itself), nothing is scheduled.
void schedule_placement_read(SurfaceContext& ctx, std::uint64_t generation, std::chrono::milliseconds delay) {
  if (!ctx.post_to_main) return;
  ctx.later.run_after(delay, [&ctx, generation] {
    if (ctx.placement.generation.load() != generation) return;  // a later ask has its own read
    ctx.run_on_main([&ctx, generation] { check_panel_placement(ctx, generation); });
  });
}

void set_placement_note(SurfaceContext& ctx, std::string note) {
  std::lock_guard lock(ctx.placement.note_mutex);
  ctx.placement.note = std::move(note);
}

// Asks for the frame again at `corner` (physical), counting it as a retry.
void ask_placement_again(SurfaceContext& ctx, const platform::PhysicalRect& frame) {
  const bool pinned = ctx.pinned.load();
  if (auto st = ctx.panel->set_frame(frame, pinned && !panel_menu_visible(ctx)); !st) return;
  ctx.position.set({static_cast<double>(frame.x), static_cast<double>(frame.y)});
  watch_panel_placement(ctx, frame, /*retry=*/true);
}

// Takes the desktop's place as the panel's own: the next layout starts from there.
void accept_desktop_placement(SurfaceContext& ctx, const platform::PhysicalRect& asked,
                              const platform::PhysicalRect& placed, double scale) {
  ctx.position.set({static_cast<double>(placed.x), static_cast<double>(placed.y)});
  log::info(kNativeLogTarget, "the desktop placed the panel elsewhere than asked", placement_fields(asked, placed));
  set_placement_note(ctx, desktop_moved_note(placement_logical(asked, scale), placement_logical(placed, scale)));
}

}  // namespace

Rect placement_region(const MonitorWorkArea& area, const Rect& monitor, bool pinned) {
  Rect region{area.x, area.y, area.width, area.height};
  if (pinned && monitor.y < area.y) {
    region.height += area.y - monitor.y;
    region.y = monitor.y;
  }
  return region;
}

bool frame_within(const Rect& region, const Rect& frame) {
  return frame.x >= region.x - 1 && frame.y >= region.y - 1 && frame.x + frame.width <= region.x + region.width + 1 &&
         frame.y + frame.height <= region.y + region.height + 1;
}

PlacementReading read_placement(const Rect& asked, const Rect& placed, const std::optional<Rect>& previous,
                                bool last_chance, const Rect& region) {
  if (placement_near(asked, placed)) return PlacementReading::as_asked;
  if (!last_chance && !(previous && placement_near(*previous, placed))) return PlacementReading::unsettled;
  return frame_within(region, placed) ? PlacementReading::elsewhere : PlacementReading::off_screen;
}

std::string desktop_moved_note(const Rect& asked, const Rect& placed) {
  auto at = [](const Rect& r) { return fmt::format("{},{}", std::lround(r.x), std::lround(r.y)); };
  auto size = [](const Rect& r) { return fmt::format("{}×{}", std::lround(r.width), std::lround(r.height)); };
  if (std::abs(asked.width - placed.width) <= 1 && std::abs(asked.height - placed.height) <= 1)
    return fmt::format("此桌面把面板放在了 {}（请求的是 {}），面板以桌面给出的位置为准", at(placed), at(asked));
  return fmt::format("此桌面把面板放在了 {}、大小为 {}（请求的是 {}、{}），面板以桌面给出的位置和大小为准",
                     at(placed), size(placed), at(asked), size(asked));
}

void watch_panel_placement(SurfaceContext& ctx, const platform::PhysicalRect& asked, bool retry) {
  auto& w = ctx.placement;
  w.asked = asked;
  w.asked_at = std::chrono::steady_clock::now();
  w.last_read.reset();
  w.reads = 0;
  w.unshown_reads = 0;
  w.user_moved = false;
  w.confirmed = false;
  if (!retry) w.corrections = 0;
  schedule_placement_read(ctx, ++w.generation, kPlacementFirstRead);
}

bool move_answers_placement(SurfaceContext& ctx) {
  auto& w = ctx.placement;
  if (!w.asked || w.user_moved || w.confirmed || !ctx.has_panel()) return false;
  const auto at = ctx.position.get();
  if (ctx.panel->pointer_button_held() || (at && dragged_far(ctx, *w.asked, at->x, at->y))) {
    w.user_moved = true;
    return false;
  }
  if (std::chrono::steady_clock::now() - w.asked_at > kDesktopAnswerWindow) return false;
  w.last_read.reset();
  w.reads = 0;
  schedule_placement_read(ctx, ++w.generation, kPlacementFirstRead);
  return true;
}

void check_panel_placement(SurfaceContext& ctx, std::uint64_t generation) {
  auto& w = ctx.placement;
  if (w.generation.load() != generation || !w.asked || !ctx.has_panel() || !ctx.panel->visible()) return;
  // A drag under way: the place is the user's until the button is let go.
  if (ctx.panel->pointer_button_held()) return schedule_placement_read(ctx, generation, kPlacementReread);
  auto area = current_monitor_work_area(ctx);
  auto bounds = current_monitor_bounds(ctx);
  auto placed = ctx.panel->placed_rect();
  if (!placed) {
    // Not shown yet (a window manager still mapping it, an X server started on demand):
    // its place is no answer, so look again a while longer.
    if (++w.unshown_reads < kPlacementUnshownReads) schedule_placement_read(ctx, generation, kPlacementReread);
    return;
  }
  if (!area || !*area || !bounds || !*bounds) return;
  const double s = (*area)->scale;
  const platform::PhysicalRect asked = *w.asked;
  const Rect region = placement_region(**area, **bounds, ctx.pinned.load());
  const Rect placed_l = placement_logical(*placed, s);
  std::optional<Rect> previous;
  if (w.last_read) previous = placement_logical(*w.last_read, s);
  if (dragged_far(ctx, asked, placed->x, placed->y)) {
    // The user's: a pinned panel goes back by its re-anchor, a docked one docks at the drop.
    w.user_moved = true;
    log::debug(kNativeLogTarget, "the panel was dragged away from where it was asked to be", placement_fields(asked, *placed));
    // The drop may bring no move of its own (the compositor ran the drag): a pinned panel is
    // sent back from here.
    if (ctx.pinned.load()) (void)reanchor_pinned_panel(ctx);
    return;
  }
  const bool last_chance = ++w.reads >= kPlacementReads;
  switch (read_placement(placement_logical(asked, s), placed_l, previous, last_chance, region)) {
    case PlacementReading::as_asked:
      w.confirmed = true;
      log::debug(kNativeLogTarget, "panel placed where asked", placement_fields(asked, *placed));
      return;
    case PlacementReading::unsettled:
      w.last_read = *placed;
      return schedule_placement_read(ctx, generation, kPlacementReread);
    case PlacementReading::off_screen: {
      if (w.corrections >= kOffScreenRetries) {
        log::warn(kNativeLogTarget, "the desktop keeps the panel off the screen", placement_fields(asked, *placed));
        return accept_desktop_placement(ctx, asked, *placed, s);
      }
      ++w.corrections;
      // Back where it was asked to be when that lies on the screen, else the nearest place that does.
      const Rect want = placement_logical(asked, s);
      Point corner{want.x, want.y};
      if (!frame_within(region, want))
        corner = clamp_into_area({"", region.x, region.y, region.width, region.height, s}, want);
      platform::PhysicalRect to{to_physical(corner.x, s), to_physical(corner.y, s), asked.width, asked.height};
      log::warn(kNativeLogTarget, "the panel was left off the screen; putting it back", placement_fields(to, *placed));
      return ask_placement_again(ctx, to);
    }
    case PlacementReading::elsewhere:
      // Asked once more (a window manager busy with its own move may have dropped the ask);
      // the desktop's second answer stands.
      if (w.corrections < kElsewhereRetries) {
        ++w.corrections;
        return ask_placement_again(ctx, asked);
      }
      return accept_desktop_placement(ctx, asked, *placed, s);
  }
}

std::string desktop_placement_note(const SurfaceContext& ctx) {
  std::lock_guard lock(ctx.placement.note_mutex);
  return ctx.placement.note;
}

}  // namespace quillmoth::windows
