// The panel window "main": its layouts, docking to the monitor's top, left or right
// edge, per-monitor docks in the settings, drags, moves and animated resizes.
#pragma once

#include <functional>
#include <optional>

#include "desktop/desktop_surface_port.h"
#include "desktop/windows/native_surface.h"
#include "desktop/windows/panel_geometry.h"
#include "desktop/windows/surface_context.h"
#include "settings/settings.h"

namespace quillmoth::windows {

inline constexpr std::string_view kMainLabel = "main";

// "dynamicIslandCompatible" under the settings lock; false without a settings state.
bool dynamic_island_setting(SurfaceContext& ctx);

// The panel's logical position: an explicit physical one, else the remembered one, else
// the window's own.
Result<Point> current_logical_position(SurfaceContext& ctx, double scale, std::optional<Point> explicit_physical);

// Commits the frame of `layout` at `along` on `side` (top for the layouts that force it);
// gives the frame's corner, or (0, 0) when the panel is on no monitor.
Result<Point> set_main_window_frame(SurfaceContext& ctx, DockSide side, double along, PanelLayout layout,
                                    bool dynamic_island);

// Lays the panel out for `layout`, keeping it centred (top) or its top (sides), and emits
// "dock-changed"; saves nothing (the frame of a layout is not where the user put the
// panel). A missing panel or monitor is no error.
Status place_main_window_for_mode(SurfaceContext& ctx, PanelLayout layout, std::optional<Point> explicit_physical,
                                  std::optional<bool> dynamic_island);
// Where `layout` would sit pinned at the top centre of the monitor; moves nothing.
Result<DockChange> pinned_target_frame(SurfaceContext& ctx, PanelLayout layout, std::optional<bool> dynamic_island);
// The edge the panel would snap to now (within 60 pixels), or none.
Result<std::optional<DockSide>> preview_dock_position(SurfaceContext& ctx);
// Snaps a dropped panel to the nearest edge as the 48 x 48 orb, saves that dock and
// emits "dock-changed": every drag ends docked.
Result<DockChange> dock_main_window_after_drag(SurfaceContext& ctx, std::optional<Point> explicit_physical);
// Re-docks after a settings update of the dock side (top while pinned); saves and emits.
Status apply_settings_to_main_window(SurfaceContext& ctx, DockSide side);
// Stores the dock for a monitor key and makes it the global dock side; a failed save is
// dropped.
void save_monitor_dock(SurfaceContext& ctx, const std::string& key, DockSide side, double along);
Result<MonitorDock> saved_dock_for_current_monitor(SurfaceContext& ctx);
// Moves the panel to logical (x, y) without resizing it.
Status move_main_window(SurfaceContext& ctx, double x, double y);
void remember_main_window_position(SurfaceContext& ctx, double x, double y, double scale);
// Resizes during an animation; refuses sizes under 48 or not finite.
Result<DockChange> resize_animated_panel_frame(SurfaceContext& ctx, double width, double height, bool pinned);
Result<DockChange> resize_pinned_panel_window(SurfaceContext& ctx, double width, double height);
// Sizes the backing for `layout` ahead of an animation; moves nothing.
Status prepare_layout_surface(SurfaceContext& ctx, PanelLayout layout, std::optional<Point> explicit_physical,
                              std::optional<bool> dynamic_island);

// Shows "main" and focuses it; a missing window is no error.
Status show_main_window(SurfaceContext& ctx);
// Hides a visible "main", shows and focuses a hidden one.
Status toggle_main_window(SurfaceContext& ctx);
// The task-list view: show, lay out expanded (pinned-expanded while pinned), emit
// "panel-layout" "expanded", then run `broadcast_tasks` (when given).
void show_task_list_view(SurfaceContext& ctx, const std::function<void()>& broadcast_tasks);

// The unpinned layout `resize_panel` picks for a requested size (NaN counts as too small).
PanelLayout layout_for_panel_size(double width, double height);

// The main-window operations others call, served by the real panel code above.
class PanelSurfacePort final : public DesktopSurfacePort {
 public:
  explicit PanelSurfacePort(SurfaceContext& ctx) : ctx_(ctx) {}
  Status show_main_window() override;
  Status place_main_window_for_mode(const SurfaceLayout& layout, std::optional<SurfaceSize> size,
                                    std::optional<bool> dynamic_island) override;
  bool main_window_pinned() const override { return ctx_.pinned.load(); }
  void set_main_window_pinned(bool pinned) override { ctx_.pinned.store(pinned); }

 private:
  SurfaceContext& ctx_;
};

}  // namespace quillmoth::windows
