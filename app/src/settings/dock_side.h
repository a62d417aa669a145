// The screen edge the panel docks to, as the settings keep it; apart from the settings
// record so the panel's geometry can speak of it alone.
#pragma once

#include <cstdint>

namespace quillmoth {

enum class DockSide : std::uint8_t { top, left, right };

}  // namespace quillmoth
