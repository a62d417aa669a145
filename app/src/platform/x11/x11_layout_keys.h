// The keysyms the X server's keyboard layout gives a key's position; through Xwayland the
// compositor's layout, which a Wayland desktop matches its shortcuts by.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace quillmoth::platform::x11 {

// The names of the keysyms at a virtual key's position in the first layout, alone and
// with Shift ("ISO_Level3_Shift" for Right Alt on a layout with AltGr). Each call opens
// its own connection to `display` (none: $DISPLAY), so a layout changed since is seen;
// empty names where there is no display or no keysym.
std::pair<std::string, std::string> layout_keysyms(std::uint16_t vk, const char* display = nullptr);

}  // namespace quillmoth::platform::x11
