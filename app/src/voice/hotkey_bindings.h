// Voice hotkey bindings compiled into eight fixed slot words, and the two questions the
// keyboard hook asks of them: which binding a key-down starts, and whether a held binding
// is still held.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "settings/settings_voice.h"
#include "voice/hotkey_keys.h"

namespace quillmoth::voice {

inline constexpr std::size_t kBindingSlots = 8;
inline constexpr std::uint8_t kNoBinding = 255;

// Layout of one slot word: bits 0-15 the virtual key, 16-23 side-specific modifiers,
// 24-27 generic modifiers, 28 toggle, 29 lone modifier key, 31 in use. 0 is an empty slot.
using BindingWord = std::uint32_t;
inline constexpr BindingWord kToggleBit = 1u << 28;
inline constexpr BindingWord kLoneModifierBit = 1u << 29;
inline constexpr BindingWord kInUseBit = 1u << 31;

inline std::uint16_t binding_vk(BindingWord w) { return static_cast<std::uint16_t>(w & 0xFFFF); }
inline ModifierMask binding_sides(BindingWord w) { return static_cast<ModifierMask>((w >> 16) & 0xFF); }
inline GenericMask binding_generic(BindingWord w) { return static_cast<GenericMask>((w >> 24) & 0x0F); }
inline bool binding_toggle(BindingWord w) { return (w & kToggleBit) != 0; }
inline bool binding_lone(BindingWord w) { return (w & kLoneModifierBit) != 0; }
inline bool binding_in_use(BindingWord w) { return (w & kInUseBit) != 0; }

using BindingSlots = std::array<BindingWord, kBindingSlots>;

// One binding word from a setting: modifier names exact and case-sensitive ("Ctrl",
// "Alt", "Shift", "Win" set generic bits; "LeftCtrl" ... "RightWin" side bits; any other
// name is ignored); a binding of no modifiers whose key is a modifier key is a lone
// modifier; its own trigger mode, else `default_mode`. vkCode 0 gives an empty slot.
BindingWord compile_binding(const VoiceHotkeySpec& spec, VoiceTriggerMode default_mode);
// The first eight bindings in order; entries after the eighth are ignored, unused slots 0.
BindingSlots compile_bindings(const std::vector<VoiceHotkeySpec>& specs, VoiceTriggerMode default_mode);

struct BindingMatch {
  std::uint8_t slot = 0;
  BindingWord word = 0;
};

// The binding that a key-down of `vk` with exactly the `held` modifiers starts: the
// first fitting full binding, else the first fitting lone-modifier binding, else none.
// The key's own modifier bit is not counted as held.
std::optional<BindingMatch> match_hotkey_binding(const BindingSlots& slots, std::uint16_t vk, ModifierMask held);

// Whether a binding being held still has its required modifiers down; extra modifiers
// do not end it.
bool binding_still_held(BindingWord word, ModifierMask held);

}  // namespace quillmoth::voice
