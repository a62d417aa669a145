/*
 * Turns a hotkey preview into JSON with its fields in insertion order, writing a missing key as
 * null instead of omitting it.
 */
#include "voice/hotkey_events.h"

namespace quillmoth::voice {

nlohmann::ordered_json hotkey_preview_json(const HotkeyPreview& preview) {
  nlohmann::ordered_json j;
  j["modifiers"] = preview.modifiers;
  j["key"] = preview.key ? nlohmann::ordered_json(*preview.key) : nlohmann::ordered_json(nullptr);
  j["vkCode"] = preview.vk_code;
  j["complete"] = preview.complete;
  return j;
}

}  // namespace quillmoth::voice
