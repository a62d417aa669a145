/*
 * Translates virtual-key codes into modifier bits and display names through fixed tables, without
 * any state. The hook keeps its held mask with the first two functions, and previews take their
 * texts from the name functions.
 */
#include "voice/hotkey_keys.h"

namespace quillmoth::voice {

// Has to accept exactly the codes for which own_modifier_bit returns a bit, since the hook relies
// on both agreeing.
bool is_modifier_vk(std::uint16_t vk) {
  return (vk >= 0x10 && vk <= 0x12) || vk == kVkLeftWin || vk == kVkRightWin || (vk >= 0xA0 && vk <= 0xA5);
}

ModifierMask own_modifier_bit(std::uint16_t vk) {
  switch (vk) {
    // The generic codes 0x10 to 0x12 carry no side and the mask has no bit for that, so they count
    // as the left key.
    case kVkShift:
    case kVkLeftShift: return kLeftShift;
    case kVkControl:
    case kVkLeftCtrl: return kLeftCtrl;
    case kVkAlt:
    case kVkLeftAlt: return kLeftAlt;
    case kVkRightShift: return kRightShift;
    case kVkRightCtrl: return kRightCtrl;
    case kVkRightAlt: return kRightAlt;
    case kVkLeftWin: return kLeftWin;
    case kVkRightWin: return kRightWin;
    default: return 0;
  }
}

// Generic Ctrl and Shift, 1 | 4, expand to 0x03 | 0x30 = 0x33.
ModifierMask sides_of(GenericMask generic) {
  ModifierMask m = 0;
  if (generic & kGenericCtrl) m |= kLeftCtrl | kRightCtrl;
  if (generic & kGenericAlt) m |= kLeftAlt | kRightAlt;
  if (generic & kGenericShift) m |= kLeftShift | kRightShift;
  if (generic & kGenericWin) m |= kLeftWin | kRightWin;
  return m;
}

std::vector<std::string> modifier_names(ModifierMask mask) {
  // The index is the bit number, so this order must follow the mask constants: 0x11 has bits 0 and
  // 4 and gives LeftCtrl, LeftShift.
  static constexpr const char* kNames[8] = {"LeftCtrl",  "RightCtrl",  "LeftAlt", "RightAlt",
                                            "LeftShift", "RightShift", "LeftWin", "RightWin"};
  std::vector<std::string> out;
  for (int bit = 0; bit < 8; ++bit)
    if (mask & (1u << bit)) out.emplace_back(kNames[bit]);
  return out;
}

// A key without a name cannot complete a capture. Escape and the generic modifiers 0x10 to 0x12
// are among those left out.
std::optional<std::string> voice_key_name(std::uint16_t vk) {
  switch (vk) {
    case 0x08: return "Backspace";
    case 0x09: return "Tab";
    case 0x0D: return "Enter";
    case 0x13: return "Pause";
    case 0x14: return "CapsLock";
    case 0x20: return "Space";
    case 0x21: return "PageUp";
    case 0x22: return "PageDown";
    case 0x23: return "End";
    case 0x24: return "Home";
    case 0x25: return "ArrowLeft";
    case 0x26: return "ArrowUp";
    case 0x27: return "ArrowRight";
    case 0x28: return "ArrowDown";
    case 0x2D: return "Insert";
    case 0x2E: return "Delete";
    case 0x5B: return "LeftWin";
    case 0x5C: return "RightWin";
    case 0x91: return "ScrollLock";
    case 0xA0: return "LeftShift";
    case 0xA1: return "RightShift";
    case 0xA2: return "LeftControl";
    case 0xA3: return "RightControl";
    case 0xA4: return "LeftAlt";
    case 0xA5: return "RightAlt";
    case 0xBA: return "Semicolon";
    case 0xBB: return "Equal";
    case 0xBC: return "Comma";
    case 0xBD: return "Minus";
    case 0xBE: return "Period";
    case 0xBF: return "Slash";
    case 0xC0: return "Backquote";
    case 0xDB: return "BracketLeft";
    case 0xDC: return "Backslash";
    case 0xDD: return "BracketRight";
    case 0xDE: return "Quote";
    default: break;
  }
  // Digit and letter codes equal their ASCII characters, so 0x4B is simply "K".
  if (vk >= 0x30 && vk <= 0x39) return std::string(1, static_cast<char>(vk));
  if (vk >= 0x41 && vk <= 0x5A) return std::string(1, static_cast<char>(vk));
  if (vk >= 0x60 && vk <= 0x69) return "Numpad" + std::string(1, static_cast<char>('0' + (vk - 0x60)));
  // 0x74 - 0x70 + 1 gives F5; the range ends at F12.
  if (vk >= 0x70 && vk <= 0x7B) return "F" + std::to_string(vk - 0x70 + 1);
  return std::nullopt;
}

}  // namespace quillmoth::voice
