/*
 * Works out the voice HUD's rectangle in two steps: a logical size from the phase and text, then a
 * physical frame from that size, the work area and the scale. A hidden phase has no size, so a
 * caller must check for one before asking for a frame.
 */
#include "voice/hud_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/util/utf8.h"

namespace quillmoth::voice {

std::optional<HudSize> voice_hud_size(VoicePhase phase, std::string_view preview_text) {
  switch (phase) {
    case VoicePhase::idle:
    case VoicePhase::arming: return std::nullopt;
    case VoicePhase::result_preview: break;
    default: return HudSize{296, 72};
  }
  const std::string_view text = utf8::trim_white_space(preview_text);
  if (text.empty()) return HudSize{432, 78};
  if (text.find('\n') != std::string_view::npos) return HudSize{472, 118};
  std::size_t units = 0;
  // decode_at moves pos on. Non-ASCII characters count double: 19 Chinese characters make 38 units
  // and stay small, 20 make 40 and take the middle size.
  for (std::size_t pos = 0; pos < text.size();) units += utf8::decode_at(text, pos) < 0x80 ? 1 : 2;
  if (units < 39) return HudSize{432, 78};
  if (units <= 88) return HudSize{456, 98};
  return HudSize{472, 118};
}

bool voice_hud_interactive(VoicePhase phase) {
  return phase == VoicePhase::processing || phase == VoicePhase::result_preview;
}

namespace {
std::int32_t scaled(double v) {
  // Must come before the clamp, which lets NaN through to an undefined integer conversion.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  return std::int32_t(std::clamp(r, double(std::numeric_limits<std::int32_t>::min()),
                                 double(std::numeric_limits<std::int32_t>::max())));
}
}  // namespace

HudFrame voice_hud_frame(HudSize size, const WorkArea& a, double s) {
  HudFrame f;
  f.width = scaled(size.width * s);
  f.height = scaled(size.height * s);
  const std::int64_t margin = scaled(16 * s);
  // Subtracts in 64 bits so extreme edges cannot overflow.
  const std::int64_t free = std::max<std::int64_t>(0, std::int64_t(a.right) - a.left - f.width);
  f.x = std::int32_t(a.left + free / 2);
  f.y = std::int32_t(std::max<std::int64_t>(a.top, std::int64_t(a.bottom) - margin - f.height));
  return f;
}

WorkArea voice_hud_area(const VoiceTargetContext& target, const std::optional<WorkArea>& window_monitor) {
  if (target.work_area_valid) return target.work_area;
  if (window_monitor) return *window_monitor;
  return WorkArea{0, 0, 1920, 1040};
}

}  // namespace quillmoth::voice
