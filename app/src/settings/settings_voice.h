// The voice-input part of the settings: the hotkey bindings that start a recording, how
// a press behaves, the microphone and recording limits; its JSON forms and modifier names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/json_document.h"
#include "base/util/result.h"

namespace quillmoth {

// "hold": record while the hotkey is held; "toggle": one press starts, the next stops.
enum class VoiceTriggerMode : std::uint8_t { hold, toggle };

// One hotkey binding. `vk_code` is a Windows virtual-key code kept as data (the voice
// input maps it to the platform's keys); "Win" stands for the Super key on Linux.
struct VoiceHotkeySpec {
  std::string key;
  std::vector<std::string> modifiers;
  std::uint16_t vk_code = 0;
  std::optional<VoiceTriggerMode> trigger_mode;

  bool operator==(const VoiceHotkeySpec&) const = default;
};

struct VoiceSettings {
  bool enabled = false;
  VoiceHotkeySpec hotkey;
  std::vector<VoiceHotkeySpec> hotkeys;
  VoiceTriggerMode trigger_mode = VoiceTriggerMode::hold;
  std::optional<std::string> input_device;
  bool restore_clipboard = true;
  bool play_sound_cues = false;
  std::uint32_t max_duration_secs = 120;
  bool save_history = true;

  bool operator==(const VoiceSettings&) const = default;
};

inline constexpr std::uint16_t kRightAltVkCode = 165;

// "RightAlt", no modifiers, code 165, no trigger mode: the default and the fallback.
VoiceHotkeySpec right_alt_hotkey();

// Voice off, one Right Alt binding (also as "hotkey"), "hold", no input device, restore
// clipboard, no sound cues, 120 seconds, save history.
VoiceSettings default_voice_settings();

// "hold" or "toggle".
std::string_view serialize_trigger_mode(VoiceTriggerMode mode);
// Exactly "hold" or "toggle"; any other word fails naming both.
Result<VoiceTriggerMode> visit_trigger_mode_key(std::string_view word);

// The twelve modifier names in the order bindings are sorted by: LeftCtrl, Ctrl,
// RightCtrl, LeftAlt, Alt, RightAlt, LeftShift, Shift, RightShift, LeftWin, Win, RightWin.
bool is_modifier_key_name(std::string_view name);
// The place of a modifier name in that order; none for any other text.
std::optional<std::size_t> modifier_order(std::string_view name);

// Member names of the voice record, exact: the index in declaration order, else none.
std::optional<std::size_t> visit_voice_settings_key(std::string_view key);

// Reads a binding: an object ("key" and "vkCode" required, "modifiers" default empty,
// "triggerMode" absent or null = none, others skipped, a repeat fails) or an array of 3
// or 4 elements. Any other value fails naming "struct VoiceHotkeySpec".
Result<VoiceHotkeySpec> deserialize_voice_hotkey(const jsondoc::Value& value);

// Reads the voice record: an object by name (absent members take their member default;
// an absent "hotkeys" is an empty list) or an array of at most 9 elements by position.
// Any other value fails naming "struct VoiceSettings". No partial record is ever given.
Result<VoiceSettings> deserialize_voice_settings(const jsondoc::Value& value);

// The "voice" member of a settings update: absent or null gives none (keep the record).
Result<std::optional<VoiceSettings>> deserialize_voice_settings_field(const jsondoc::Value* value);

// The JSON objects in declaration order; "inputDevice" and a binding's "triggerMode"
// are left out when none.
nlohmann::ordered_json serialize_voice_hotkey(const VoiceHotkeySpec& spec);
nlohmann::ordered_json serialize_voice_settings(const VoiceSettings& voice);

}  // namespace quillmoth
