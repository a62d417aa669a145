// Naming a monitor's thread, so that the system's thread lists show which monitor it is;
// the system keeps at most 15 bytes of a name.
#pragma once

#include <string_view>

namespace quillmoth::monitors {

// Names the calling thread; the system keeps the first 15 bytes of `name`.
void name_this_thread(std::string_view name);

}  // namespace quillmoth::monitors
