// Keeping the panel on top and in place: the pinned flag's two switches, the start-up
// preparation with the topmost guard, and the re-anchoring 320 ms after the last move.
#pragma once

#include "desktop/windows/surface_context.h"

namespace quillmoth::windows {

// Stores the flag and asks "main" to stay above others (always true, pinned or not).
Status set_main_window_pinned(SurfaceContext& ctx, bool pinned);
// The "alwaysOnTop" switch: on pins; off keeps the window above and leaves the flag until
// set_main_window_pinned(false). The setting is saved either way (a failed save dropped).
Status apply_pin_setting(SurfaceContext& ctx, bool on);
// Once at start: panel style, the topmost guard (a pinned, visible panel that another
// window covers is raised again as soon as the window system reports the change),
// keep-above, the first frame from the saved dock ("pinned-collapsed" when "alwaysOnTop")
// and the move handler.
Status start_topmost_guard(SurfaceContext& ctx);
// The move handler: remembers the position and schedules the re-anchor check; only the
// last of a burst of moves runs it, once no button is held. A move that is the desktop's
// answer to a place the panel asked for goes to the read-back instead (placement_watch.h).
void on_main_window_moved(SurfaceContext& ctx, platform::PhysicalPoint physical);
// Pinned: "pinned-reanchor" with the target when the panel drifted 0.5 or more; unpinned
// and collapsed: snapped to the nearest edge; unpinned and open: moved back wholly inside
// the work area when a drag left part of it outside (nothing saved). Main thread.
Status reanchor_pinned_panel(SurfaceContext& ctx);

}  // namespace quillmoth::windows
