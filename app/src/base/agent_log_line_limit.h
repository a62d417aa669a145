// The longest line the readers of an agent's JSON Lines logs (Codex rollouts) hold in
// memory. A longer one is gone past unread, never gathered: its bytes are skipped up to
// its line feed, once, and the read goes on after it. The lines the readers look for
// (token counts, a turn's start and end) are a few kilobytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unistd.h>

namespace quillmoth {

inline constexpr std::size_t kMaxAgentLogLineBytes = std::size_t{16} << 20;  // 16 MiB

// Whether a read resuming at `offset` of `fd` starts inside a line: the byte before it is
// not a line feed. That is where a reader left off in the middle of a line too long to
// keep; the rest of that line is skipped, not read as a line.
inline bool resumes_inside_line(int fd, std::uint64_t offset) {
  if (offset == 0) return false;
  char before = '\n';
  return ::pread(fd, &before, 1, static_cast<off_t>(offset - 1)) == 1 && before != '\n';
}

}  // namespace quillmoth
