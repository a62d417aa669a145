// The records voice input passes between its parts: the session phases and the state
// snapshot the front end sees, the target at the press, hotkey events and recordings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmoth::voice {

using Json = nlohmann::ordered_json;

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
Json write_snapshot(const VoiceStateSnapshot& snapshot);

// A work area in physical pixels.
struct WorkArea {
  std::int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const WorkArea&) const = default;
};

// The application in front when a session started.
struct VoiceTargetContext {
  std::optional<std::string> process_name;
  std::optional<std::string> app_category;
  bool work_area_valid = false;
  WorkArea work_area;
  bool operator==(const VoiceTargetContext&) const = default;
};

// What hotkey capture saw, for the settings page's preview.
struct HotkeyPreview {
  std::vector<std::string> modifiers;
  std::optional<std::string> key;
  std::uint16_t vk_code = 0;
  bool complete = false;
  bool operator==(const HotkeyPreview&) const = default;
};

// {"modifiers": [...], "key": text or null, "vkCode": n, "complete": bool}
Json write_hotkey_preview(const HotkeyPreview& preview);

// The events of the hotkey listener.
namespace hotkey {
struct Pressed {
  bool toggle = false;
  bool full_chord = false;
  bool needs_guard = false;
  bool operator==(const Pressed&) const = default;
};
struct Released { bool operator==(const Released&) const = default; };
struct Interrupted { bool operator==(const Interrupted&) const = default; };
struct Cancel { bool operator==(const Cancel&) const = default; };
struct Preview {
  HotkeyPreview preview;
  bool operator==(const Preview&) const = default;
};
struct CaptureCancelled { bool operator==(const CaptureCancelled&) const = default; };
}  // namespace hotkey

using HotkeyEvent = std::variant<hotkey::Pressed, hotkey::Released, hotkey::Interrupted, hotkey::Cancel,
                                 hotkey::Preview, hotkey::CaptureCancelled>;

// What a stopped capture hands back.
struct VoiceRecording {
  std::string wav;  // a WAV file; empty when the audio was not kept
  std::uint64_t duration_ms = 0;
  std::uint64_t voiced_ms = 0;
  float peak_rms = 0;
};

}  // namespace quillmoth::voice
