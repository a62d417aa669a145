/*
 * Packs hotkey settings into slot words and tests those words against the modifiers currently
 * held. Starting a binding needs an exact modifier set, while keeping it going needs only the
 * required ones; both go through requirements_met, and both first remove the key's own modifier
 * bit.
 */
#include "voice/hotkey_bindings.h"

#include <string_view>

namespace quillmoth::voice {

namespace {

struct NamedBit {
  std::string_view name;
  bool generic;
  std::uint8_t bit;
};

constexpr NamedBit kModifierNames[] = {
    {"Ctrl", true, kGenericCtrl},          {"Alt", true, kGenericAlt},
    {"Shift", true, kGenericShift},        {"Win", true, kGenericWin},
    {"LeftCtrl", false, kLeftCtrl},        {"RightCtrl", false, kRightCtrl},
    {"LeftAlt", false, kLeftAlt},          {"RightAlt", false, kRightAlt},
    {"LeftShift", false, kLeftShift},      {"RightShift", false, kRightShift},
    {"LeftWin", false, kLeftWin},          {"RightWin", false, kRightWin},
};

// Whether the held sides (the key's own bit already removed) satisfy what the word requires.
bool requirements_met(BindingWord w, ModifierMask h) {
  ModifierMask sides = binding_sides(w);
  if ((sides & h) != sides) return false;
  // Either side satisfies a generic modifier, so "Ctrl" is met by the left or the right key,
  // whereas each side-specific bit above must be down itself.
  GenericMask generic = binding_generic(w);
  for (GenericMask g : {kGenericCtrl, kGenericAlt, kGenericShift, kGenericWin})
    if ((generic & g) && !(h & sides_of(g))) return false;
  return true;
}

}  // namespace

BindingWord compile_binding(const VoiceHotkeySpec& spec, VoiceTriggerMode default_mode) {
  if (spec.vk_code == 0) return 0;
  // Held in 32 bits so that the shifts into bits 16-23 and 24-27 lose nothing.
  std::uint32_t sides = 0, generic = 0;
  for (const auto& name : spec.modifiers)
    for (const auto& m : kModifierNames)
      if (m.name == name) (m.generic ? generic : sides) |= m.bit;
  BindingWord w = spec.vk_code | (sides << 16) | (generic << 24) | kInUseBit;
  // Unknown names set no bits, so a modifier key listed only with unrecognized names also counts
  // as lone.
  if (sides == 0 && generic == 0 && is_modifier_vk(spec.vk_code)) w |= kLoneModifierBit;
  if (spec.trigger_mode.value_or(default_mode) == VoiceTriggerMode::toggle) w |= kToggleBit;
  return w;
}

BindingSlots compile_bindings(const std::vector<VoiceHotkeySpec>& specs, VoiceTriggerMode default_mode) {
  BindingSlots slots{};
  // A setting with key 0 leaves an empty word in its place, so later bindings keep their index and
  // the matcher has to skip gaps rather than stop at one.
  for (std::size_t i = 0; i < slots.size() && i < specs.size(); ++i) slots[i] = compile_binding(specs[i], default_mode);
  return slots;
}

std::optional<BindingMatch> match_hotkey_binding(const BindingSlots& slots, std::uint16_t vk, ModifierMask held) {
  // Without this, pressing a modifier key that already shows in the held set would count as an
  // extra modifier and rule out its own lone binding.
  ModifierMask h = held & static_cast<ModifierMask>(~own_modifier_bit(vk));
  std::optional<BindingMatch> lone;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    BindingWord w = slots[i];
    if (!binding_in_use(w) || binding_vk(w) != vk) continue;
    if (!requirements_met(w, h)) continue;
    // The held set must be exactly what the binding asks for: its sides plus the sides
    // of its generic modifiers.
    ModifierMask allowed = binding_sides(w) | sides_of(binding_generic(w));
    // With a binding of Ctrl and K, holding LeftCtrl and LeftShift leaves LeftShift over, so the
    // binding is passed by.
    if (h & static_cast<ModifierMask>(~allowed)) continue;
    BindingMatch m{static_cast<std::uint8_t>(i), w};
    if (!binding_lone(w)) return m;
    // Only the first lone match is remembered, and the search goes on because a full binding in a
    // later slot takes precedence.
    if (!lone) lone = m;
  }
  return lone;
}

bool binding_still_held(BindingWord word, ModifierMask held) {
  ModifierMask h = held & static_cast<ModifierMask>(~own_modifier_bit(binding_vk(word)));
  return requirements_met(word, h);
}

}  // namespace quillmoth::voice
