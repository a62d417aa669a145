// The keys of voice hotkeys: the eight physical modifier keys and their mask bits, the
// Windows virtual-key codes that settings store, and the names shown while capturing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmoth::voice {

// One bit per physical modifier key; the same order serves held keys, bindings and capture.
using ModifierMask = std::uint8_t;
inline constexpr ModifierMask kLeftCtrl = 0x01;
inline constexpr ModifierMask kRightCtrl = 0x02;
inline constexpr ModifierMask kLeftAlt = 0x04;
inline constexpr ModifierMask kRightAlt = 0x08;
inline constexpr ModifierMask kLeftShift = 0x10;
inline constexpr ModifierMask kRightShift = 0x20;
inline constexpr ModifierMask kLeftWin = 0x40;
inline constexpr ModifierMask kRightWin = 0x80;

// Generic modifiers that either side satisfies: 1 Ctrl, 2 Alt, 4 Shift, 8 Win.
using GenericMask = std::uint8_t;
inline constexpr GenericMask kGenericCtrl = 1;
inline constexpr GenericMask kGenericAlt = 2;
inline constexpr GenericMask kGenericShift = 4;
inline constexpr GenericMask kGenericWin = 8;

// Virtual keys the hotkey code names.
inline constexpr std::uint16_t kVkShift = 0x10;
inline constexpr std::uint16_t kVkControl = 0x11;
inline constexpr std::uint16_t kVkAlt = 0x12;
inline constexpr std::uint16_t kVkEscape = 0x1B;
inline constexpr std::uint16_t kVkLeftWin = 0x5B;
inline constexpr std::uint16_t kVkRightWin = 0x5C;
inline constexpr std::uint16_t kVkLeftShift = 0xA0;
inline constexpr std::uint16_t kVkRightShift = 0xA1;
inline constexpr std::uint16_t kVkLeftCtrl = 0xA2;
inline constexpr std::uint16_t kVkRightCtrl = 0xA3;
inline constexpr std::uint16_t kVkLeftAlt = 0xA4;
inline constexpr std::uint16_t kVkRightAlt = 0xA5;
inline constexpr std::uint16_t kVkBackquote = 0xC0;
inline constexpr std::uint16_t kVkImeProcess = 0xE5;
inline constexpr std::uint16_t kVkGuard = 0xE8;

// The virtual key read for each mask bit, bit 0 first.
inline constexpr std::uint16_t kModifierVk[8] = {kVkLeftCtrl, kVkRightCtrl, kVkLeftAlt,  kVkRightAlt,
                                                 kVkLeftShift, kVkRightShift, kVkLeftWin, kVkRightWin};

// True for 0x10-0x12, 0x5B, 0x5C and 0xA0-0xA5.
bool is_modifier_vk(std::uint16_t vk);
// The key's own mask bit (0x10 and 0xA0 LeftShift, 0x11 and 0xA2 LeftCtrl, 0x12 and
// 0xA4 LeftAlt, ...); 0 for a plain key.
ModifierMask own_modifier_bit(std::uint16_t vk);
// The two sides of each generic modifier set in `generic`.
ModifierMask sides_of(GenericMask generic);

// "LeftCtrl", "RightCtrl", ... "RightWin" for the bits of `mask`, in bit order.
std::vector<std::string> modifier_names(ModifierMask mask);

// The capture name of a virtual key ("Space", "K", "F5", "LeftControl", ...); none for a
// key that has no name and cannot be captured.
std::optional<std::string> voice_key_name(std::uint16_t vk);

}  // namespace quillmoth::voice
