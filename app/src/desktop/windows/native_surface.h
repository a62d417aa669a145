// The panel's native surface: a web view of fixed size (1040 logical wide, at least 420
// high, never shrinking) clipped by the small moving window "main", and the monitor reads.
#pragma once

#include <optional>

#include "desktop/windows/panel_geometry.h"
#include "desktop/windows/surface_context.h"

namespace quillmoth::windows {

inline constexpr std::string_view kNativeLogTarget = "quillmoth_native";

// The work area of the panel's monitor (logical) with its scale and key; none when the
// panel is on no monitor or does not exist; the window layer's error otherwise.
Result<std::optional<MonitorWorkArea>> current_monitor_work_area(SurfaceContext& ctx);
// The work area of the monitor that holds most of `frame` (logical, at `scale`), like
// current_monitor_work_area for the window's own.
Result<std::optional<MonitorWorkArea>> work_area_of(SurfaceContext& ctx, const Rect& frame, double scale);
// The whole monitor (task bars included), logical.
Result<std::optional<Rect>> current_monitor_bounds(SurfaceContext& ctx);

// Makes the backing at least `height` logical high (NaN: the cached height) at the
// current scale, resizing it on the main thread (waiting at most 2 s) only when the
// cache does not already match. Gives the backing now in force.
Result<FixedSurface> ensure_fixed_webview_surface(SurfaceContext& ctx, double height, DockSide side);

// Moves and sizes "main" to the logical frame and shifts the backing inside it so that
// page x 520 stays on the dock side's anchor. While pinned the frame keeps the topmost
// band, and a centred frame at the work area's top is lifted to the monitor's top.
Status commit_outer_clip(SurfaceContext& ctx, const Rect& frame, DockSide side);

}  // namespace quillmoth::windows
