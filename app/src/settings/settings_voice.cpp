/*
 * Converts the voice settings between parsed JSON values and their C++ records. For reading,
 * jsondoc::read_record matches members to a key table and hands each one to a lambda as an index
 * and a value; the lambda picks the field by that index and passes on any read error. The voice
 * reader uses the hotkey reader for its bindings, and both use the same trigger-word reader.
 * Writing goes the other way and builds ordered JSON objects member by member. The key tables and
 * their index enums must therefore stay in step.
 */
#include "settings/settings_voice.h"

#include <array>

namespace quillmoth {
namespace {

using jsondoc::Value;

// The position of a word is the numeric value of its VoiceTriggerMode, and the code casts in both
// directions. "toggle" is at 1 and so is VoiceTriggerMode::toggle; swapping the words here alone
// would swap their meaning.
constexpr std::array<std::string_view, 2> kTriggerWords = {"hold", "toggle"};

constexpr std::array<std::string_view, 12> kModifierNames = {
    "LeftCtrl",  "Ctrl",  "RightCtrl",  "LeftAlt", "Alt", "RightAlt",
    "LeftShift", "Shift", "RightShift", "LeftWin", "Win", "RightWin",
};

// The order also fixes the array form of a binding: ["RightAlt", [], 165] fills key, modifiers and
// vkCode by position.
constexpr std::array<std::string_view, 4> kHotkeyKeys = {"key", "modifiers", "vkCode", "triggerMode"};
// Counts from 0 in the order of kHotkeyKeys, so a new key needs its enumerator at the same place.
enum HotkeyField : std::size_t { hk_key, hk_modifiers, hk_vk_code, hk_trigger_mode };

constexpr std::array<std::string_view, 9> kVoiceKeys = {
    "enabled",          "hotkey",        "hotkeys",         "triggerMode", "inputDevice",
    "restoreClipboard", "playSoundCues", "maxDurationSecs", "saveHistory",
};
// Same pairing with kVoiceKeys: "hotkeys" is at 2, and so is v_hotkeys. An insertion in just one
// of the two would send values to the wrong fields.
enum VoiceField : std::size_t {
  v_enabled,
  v_hotkey,
  v_hotkeys,
  v_trigger_mode,
  v_input_device,
  v_restore_clipboard,
  v_play_sound_cues,
  v_max_duration_secs,
  v_save_history,
};

// The numbers bound the length of the array form: 3 to 4 elements here, since the trigger mode may
// be left off, and 0 to 9 for the voice record. The upper bound has to grow with the key table.
constexpr jsondoc::RecordShape kHotkeyShape{"struct VoiceHotkeySpec", kHotkeyKeys, 3, 4};
constexpr jsondoc::RecordShape kVoiceShape{"struct VoiceSettings", kVoiceKeys, 0, 9};

Result<VoiceTriggerMode> read_trigger_mode(const Value& v) {
  auto index = jsondoc::read_word(v, kTriggerWords);
  if (!index) return fail(index.error());
  return static_cast<VoiceTriggerMode>(*index);
}

// Assigns a read value to `target`, or hands the read error on.
template <class T, class U>
Status assign_voice(T& target, Result<U>&& r) {
  // On failure the target keeps its earlier value.
  if (!r) return fail(r.error());
  // T and U may differ, which lets a plain VoiceTriggerMode be assigned to a binding's optional
  // one.
  target = std::move(*r);
  return {};
}

}  // namespace

VoiceHotkeySpec right_alt_hotkey() { return VoiceHotkeySpec{"RightAlt", {}, kRightAltVkCode, std::nullopt}; }

VoiceSettings default_voice_settings() {
  VoiceSettings v;
  v.hotkey = right_alt_hotkey();
  // A separate copy of the binding, so a later change to "hotkey" does not reach this list.
  v.hotkeys = {right_alt_hotkey()};
  return v;
}

std::string_view serialize_trigger_mode(VoiceTriggerMode mode) {
  // The mode is used as an index and must be one of the two enumerators. The returned view points
  // at a literal and stays valid.
  return kTriggerWords[static_cast<std::size_t>(mode)];
}

// Wraps the word in a string value so that it passes through the same reader, and fails with the
// same message, as a word from a document.
Result<VoiceTriggerMode> visit_trigger_mode_key(std::string_view word) {
  Value v;
  v.kind = Value::Kind::string;
  v.string = std::string(word);
  return read_trigger_mode(v);
}

bool is_modifier_key_name(std::string_view name) { return modifier_order(name).has_value(); }

// Compares exactly, case included: "Shift" gives 7, "shift" gives none.
std::optional<std::size_t> modifier_order(std::string_view name) {
  for (std::size_t i = 0; i < kModifierNames.size(); ++i) {
    if (kModifierNames[i] == name) return i;
  }
  return std::nullopt;
}

std::optional<std::size_t> visit_voice_settings_key(std::string_view key) {
  for (std::size_t i = 0; i < kVoiceKeys.size(); ++i) {
    if (kVoiceKeys[i] == key) return i;
  }
  return std::nullopt;
}

Result<VoiceHotkeySpec> deserialize_voice_hotkey(const Value& value) {
  VoiceHotkeySpec spec;
  auto seen = jsondoc::read_record(value, kHotkeyShape, [&](std::size_t i, const Value& v) -> Status {
    switch (i) {
      case hk_key: return assign_voice(spec.key, jsondoc::read_text(v));
      case hk_modifiers: return assign_voice(spec.modifiers, jsondoc::read_text_list(v));
      case hk_vk_code: return assign_voice(spec.vk_code, jsondoc::read_u16(v));
      case hk_trigger_mode:
        // Null has to be caught before read_trigger_mode, which accepts the two mode words and
        // would not turn null into "none".
        if (v.is_null()) {
          spec.trigger_mode.reset();
          return {};
        }
        return assign_voice(spec.trigger_mode, read_trigger_mode(v));
    }
    return {};
  });
  if (!seen) return fail(seen.error());
  // Presence is taken from the seen flags, not from the fields, because an empty key or a code of
  // 0 may have been given explicitly. When both members are missing, "key" is the one reported.
  if (!(*seen)[hk_key]) return fail(jsondoc::missing_field("key"));
  if (!(*seen)[hk_vk_code]) return fail(jsondoc::missing_field("vkCode"));
  return spec;
}

Result<VoiceSettings> deserialize_voice_settings(const Value& value) {
  // Member defaults: those of the default record, except an empty list of bindings, which
  // normalisation later seeds from "hotkey".
  VoiceSettings voice = default_voice_settings();
  // An explicit empty "hotkeys" array gives the same result, so the caller cannot tell it from an
  // absent member.
  voice.hotkeys.clear();
  auto seen = jsondoc::read_record(value, kVoiceShape, [&](std::size_t i, const Value& v) -> Status {
    switch (i) {
      case v_enabled: return assign_voice(voice.enabled, jsondoc::read_switch(v));
      // A given binding replaces the default as a whole. One with "key" but no "vkCode" fails
      // instead of inheriting 165.
      case v_hotkey: return assign_voice(voice.hotkey, deserialize_voice_hotkey(v));
      case v_hotkeys: {
        if (!v.is_array()) return fail("invalid type: " + jsondoc::describe(v) + ", expected a sequence");
        // Collected aside and moved in after the last element has been read, so one bad binding
        // fails the record without leaving half a list.
        std::vector<VoiceHotkeySpec> list;
        list.reserve(v.items.size());
        for (const Value& e : v.items) {
          auto spec = deserialize_voice_hotkey(e);
          if (!spec) return fail(spec.error());
          list.push_back(std::move(*spec));
        }
        voice.hotkeys = std::move(list);
        return {};
      }
      case v_trigger_mode: return assign_voice(voice.trigger_mode, read_trigger_mode(v));
      case v_input_device: return assign_voice(voice.input_device, jsondoc::read_optional_text(v));
      case v_restore_clipboard: return assign_voice(voice.restore_clipboard, jsondoc::read_switch(v));
      case v_play_sound_cues: return assign_voice(voice.play_sound_cues, jsondoc::read_switch(v));
      case v_max_duration_secs: return assign_voice(voice.max_duration_secs, jsondoc::read_u32(v));
      case v_save_history: return assign_voice(voice.save_history, jsondoc::read_switch(v));
    }
    return {};
  });
  if (!seen) return fail(seen.error());
  return voice;
}

// Callers must check two levels: the result for a read error, then the optional for a record. An
// empty object is not "none"; it gives a full record of member defaults.
Result<std::optional<VoiceSettings>> deserialize_voice_settings_field(const Value* value) {
  if (value == nullptr || value->is_null()) return std::optional<VoiceSettings>();
  auto voice = deserialize_voice_settings(*value);
  if (!voice) return fail(voice.error());
  return std::optional<VoiceSettings>(std::move(*voice));
}

nlohmann::ordered_json serialize_voice_hotkey(const VoiceHotkeySpec& spec) {
  // ordered_json keeps members in insertion order, so the order of the assignments below is the
  // order in the written file.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["key"] = spec.key;
  // Created before the loop so that a binding without modifiers still writes [] and does not lose
  // the member.
  out["modifiers"] = nlohmann::ordered_json::array();
  for (const auto& m : spec.modifiers) out["modifiers"].push_back(m);
  out["vkCode"] = spec.vk_code;
  if (spec.trigger_mode) out["triggerMode"] = serialize_trigger_mode(*spec.trigger_mode);
  return out;
}

nlohmann::ordered_json serialize_voice_settings(const VoiceSettings& voice) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["enabled"] = voice.enabled;
  out["hotkey"] = serialize_voice_hotkey(voice.hotkey);
  out["hotkeys"] = nlohmann::ordered_json::array();
  for (const auto& spec : voice.hotkeys) out["hotkeys"].push_back(serialize_voice_hotkey(spec));
  out["triggerMode"] = serialize_trigger_mode(voice.trigger_mode);
  if (voice.input_device) out["inputDevice"] = *voice.input_device;
  out["restoreClipboard"] = voice.restore_clipboard;
  out["playSoundCues"] = voice.play_sound_cues;
  out["maxDurationSecs"] = voice.max_duration_secs;
  out["saveHistory"] = voice.save_history;
  return out;
}

}  // namespace quillmoth
