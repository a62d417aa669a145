// What the desktop made of the panel's placement: after each frame the panel asks for has
// settled, its real place is read back from the window system. A place off the screen (or
// off its monitor's work area) is put back; a place the desktop chose instead of the one
// asked for is asked once more and then taken as the panel's place, logged, and told in
// the settings' general section.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "desktop/windows/panel_geometry.h"
#include "desktop/windows/surface_context.h"

namespace quillmoth::windows {

// What one read of the panel's place says, all in logical pixels.
enum class PlacementReading : std::uint8_t {
  as_asked,    // within a pixel of the frame asked for
  unsettled,   // elsewhere, and not yet twice at the same place: read again
  off_screen,  // settled, but not wholly within the region the panel belongs to
  elsewhere,   // settled within that region, but not where it was asked to be
};

// The region a panel frame must stay within: its monitor's work area, reaching up to the
// monitor's top edge for a pinned frame (which sits at the top of the whole monitor).
Rect placement_region(const MonitorWorkArea& area, const Rect& monitor, bool pinned);
bool frame_within(const Rect& region, const Rect& frame);
// `previous`: the read before this one, when there was one; `last_chance`: no further
// read follows, so a place that keeps changing counts as settled.
PlacementReading read_placement(const Rect& asked, const Rect& placed, const std::optional<Rect>& previous,
                                bool last_chance, const Rect& region);
// The line of the settings' general section when the desktop placed the panel elsewhere.
std::string desktop_moved_note(const Rect& asked, const Rect& placed);

inline constexpr std::chrono::milliseconds kPlacementFirstRead{250};
inline constexpr std::chrono::milliseconds kPlacementReread{300};

// Called after each frame or move the panel asked the window system for (main thread):
// the place is read back once the window system has had time to answer. `retry`: the
// ask puts back a place the desktop did not take, so the retries so far still count.
void watch_panel_placement(SurfaceContext& ctx, const platform::PhysicalRect& asked, bool retry = false);
// Called for a move of the panel that the program did not ask for: true when it is the
// desktop's answer to the last ask (soon after it, no button held, before any read found
// the panel where asked), which the read-back then handles; false for the user's own drag
// and for any move once the ask was seen answered as asked.
bool move_answers_placement(SurfaceContext& ctx);
// The read-back itself; `generation` names the ask (or answer) it follows.
void check_panel_placement(SurfaceContext& ctx, std::uint64_t generation);
// The general section's line about the desktop's placement; empty while there is none.
std::string desktop_placement_note(const SurfaceContext& ctx);

}  // namespace quillmoth::windows
