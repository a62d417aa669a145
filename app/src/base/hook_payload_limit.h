// The size bound shared by the bridge and the application: the largest hook payload the
// bridge reads from an agent, and so the largest event file that can be one of its. The
// bridge refuses a bigger payload; the inbox sets a bigger file aside unread.
#pragma once

#include <cstddef>

namespace quillmoth {

inline constexpr std::size_t kMaxHookPayloadBytes = 8u << 20;  // 8 MiB

}  // namespace quillmoth
