// The records voice input passes between its parts: the session phases and the state
// snapshot the front end sees and recordings (the target and hotkey events have their own
// headers, paste_target.h and hotkey_events.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/util/json_types.h"
#include "voice/hotkey_events.h"
#include "voice/paste_target.h"

namespace quillmoth::voice {

// How a result is put where the user works (TextDeliverer::deliver).
struct DeliveryOptions {
  bool restore_clipboard = true;
  std::vector<std::uint64_t> own_windows;  // the "main", "panel-menu" and "voice-hud" windows
};

using platform::WorkArea;

inline constexpr std::string_view kLogTarget = "quillmoth_voice";

enum class VoicePhase : std::uint8_t {
  idle = 0,
  arming = 1,
  recording = 2,
  processing = 3,
  delivering = 4,
  done = 5,
  result_preview = 6,
  copied_fallback = 7,
  error = 8,
};

// The wire text of a phase ("idle" for arming, which the front end never sees).
std::string_view phase_wire_text(VoicePhase phase);

// What the front end is told about the session ("voice-state-changed", voice_get_state).
struct VoiceStateSnapshot {
  std::uint64_t session_id = 0;
  std::string phase = "idle";
  std::optional<std::string> sub_stage;
  std::optional<std::int64_t> started_at_ms;
  std::optional<std::string> message;
  std::optional<std::string> text;
  std::optional<std::uint64_t> duration_ms;

  bool operator==(const VoiceStateSnapshot&) const = default;
};

// Phase "idle" with every optional key null.
VoiceStateSnapshot idle_snapshot(std::uint64_t session_id);

// The snapshot as JSON, keys in the order sessionId, phase, subStage, startedAtMs,
// message, text, durationMs; absent values are null.
OrderedJson write_snapshot(const VoiceStateSnapshot& snapshot);

// The payload of "voice-level": {"level", "peak"}.
OrderedJson write_level(float level, float peak);

// What a stopped capture hands back.
struct VoiceRecording {
  std::string wav;  // a WAV file; empty when the audio was not kept
  std::uint64_t duration_ms = 0;
  std::uint64_t voiced_ms = 0;
  float peak_rms = 0;
};

}  // namespace quillmoth::voice
