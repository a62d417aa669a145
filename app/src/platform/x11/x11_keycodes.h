// Keys of an X keyboard by position: an X key code is the Linux input code plus 8, and
// the main block's input codes are the PC scan codes, so each position maps to the
// Windows virtual key of that position on a US layout, and back.
#pragma once

#include <cstdint>

namespace quillmoth::platform::x11 {

// The virtual key at an X key code; 0 for a position without one.
std::uint16_t vk_of_keycode(std::uint32_t keycode);
// The scan code of an X key code (its input code); 0 below 8.
std::uint16_t scan_of_keycode(std::uint32_t keycode);
// The X key code of a virtual key's position (generic Shift, Ctrl and Alt give the left
// key); 0 for a virtual key with no position.
std::uint32_t keycode_of_vk(std::uint16_t vk);

}  // namespace quillmoth::platform::x11
