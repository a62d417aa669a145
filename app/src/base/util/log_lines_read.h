// Reading another program's log line by line (an agent's JSON Lines log) with the
// guarantees of read_regular_file: only a regular file, opened without waiting, and a
// bound on what one line and one pass take. A line longer than its bound is gone past
// unread, never gathered; a pass reads no more than its bound, from the file's end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/agent_log_line_limit.h"
#include "base/util/regular_file_read.h"

namespace quillmoth {

struct LogLinesLimits {
  std::size_t max_line_bytes = kMaxAgentLogLineBytes;  // a line's bytes, its line feed left out
  // The bytes one pass reads: of a longer file only its last max_pass_bytes are read,
  // from the first line that begins in them.
  std::uintmax_t max_pass_bytes = std::uintmax_t{64} << 20;
};

struct LogLinesRead {
  std::uintmax_t bytes_read = 0;
  std::size_t long_lines = 0;  // lines gone past for their length
  bool cut_short = false;      // the file was longer than one pass takes (at its start or end)
  int error_number = 0;        // a read that failed midway ended the pass (its lines given)
};

// Calls `on_line` with every line of the regular file at `path` (links followed), in
// order and without its line feed; an unfinished last line is given too, unless the pass
// ended at its bound inside it. Fails as open_regular_file does: a named pipe, device or
// socket refused unread, a folder as EISDIR. Safe on any thread.
std::expected<LogLinesRead, FileReadError> read_log_lines(const std::filesystem::path& path,
                                                          const LogLinesLimits& limits,
                                                          const std::function<void(std::string_view)>& on_line);

}  // namespace quillmoth
