/*
 * Turns session phases, state snapshots and sound levels into the text and JSON sent to the front
 * end.
 */
#include "voice/voice_types.h"

#include <array>

namespace quillmoth::voice {

std::string_view phase_wire_text(VoicePhase phase) {
  // Indexed by the enum's number, so the order must follow VoicePhase: arming is 1 and reads the
  // second "idle".
  static constexpr std::array<std::string_view, 9> kText = {
      "idle", "idle", "recording", "processing", "delivering", "done", "resultPreview", "copiedFallback", "error"};
  // The modulo keeps the index inside the table: a value of 9 would wrap to 0 and give "idle".
  return kText[static_cast<std::size_t>(phase) % kText.size()];
}

VoiceStateSnapshot idle_snapshot(std::uint64_t session_id) {
  VoiceStateSnapshot s;
  s.session_id = session_id;
  return s;
}


OrderedJson write_level(float level, float peak) {
  OrderedJson j = OrderedJson::object();
  j["level"] = level;
  j["peak"] = peak;
  return j;
}

OrderedJson write_snapshot(const VoiceStateSnapshot& s) {
  OrderedJson j = OrderedJson::object();
  j["sessionId"] = s.session_id;
  j["phase"] = s.phase;
  j["subStage"] = json_or_null(s.sub_stage);
  j["startedAtMs"] = json_or_null(s.started_at_ms);
  j["message"] = json_or_null(s.message);
  j["text"] = json_or_null(s.text);
  j["durationMs"] = json_or_null(s.duration_ms);
  return j;
}

}  // namespace quillmoth::voice
