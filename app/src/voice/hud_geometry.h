// Where the voice HUD goes and how large it is: a pure function of the phase, the preview
// text, the work area it belongs to and the window's scale factor.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "voice/voice_types.h"

namespace quillmoth::voice {

struct HudSize {
  int width = 0, height = 0;  // logical pixels
  bool operator==(const HudSize&) const = default;
};

// The HUD's logical size in a phase; none for the hidden phases (idle, arming).
std::optional<HudSize> voice_hud_size(VoicePhase phase, std::string_view preview_text);

// Whether the HUD takes mouse input in a phase (processing and result preview).
bool voice_hud_interactive(VoicePhase phase);

struct HudFrame {
  std::int32_t x = 0, y = 0, width = 0, height = 0;  // physical pixels
  bool operator==(const HudFrame&) const = default;
};

// Centred at the bottom of `area`, 16·scale above its bottom edge, never above its top,
// at its left edge when the area is narrower than the HUD.
HudFrame voice_hud_frame(HudSize size, const WorkArea& area, double scale);

// The area to place in: the target's work area when valid, else the window's monitor's,
// else (0, 0, 1920, 1040).
WorkArea voice_hud_area(const VoiceTargetContext& target, const std::optional<WorkArea>& window_monitor);

}  // namespace quillmoth::voice
