#include "base/util/log_lines_read.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace quillmoth {

std::expected<LogLinesRead, FileReadError> read_log_lines(const std::filesystem::path& path,
                                                          const LogLinesLimits& limits,
                                                          const std::function<void(std::string_view)>& on_line) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(std::move(opened.error()));
  const int fd = opened->fd.get();
  LogLinesRead out;
  // Inside a line too long to keep (or one that began before the part read): its bytes
  // go by up to its line feed.
  bool skipping = false;
  if (opened->size > limits.max_pass_bytes) {
    const std::uintmax_t start = opened->size - limits.max_pass_bytes;
    out.cut_short = true;
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) {
      out.error_number = errno;
      return out;
    }
    skipping = resumes_inside_line(fd, start);
  }
  std::string line;  // the start of a line that did not end in one buffer
  char buffer[64 * 1024];
  bool at_end = false;
  while (!at_end && out.bytes_read < limits.max_pass_bytes) {
    const auto want = static_cast<std::size_t>(std::min<std::uintmax_t>(sizeof buffer, limits.max_pass_bytes - out.bytes_read));
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error_number = errno;
      return out;
    }
    if (n == 0) {
      at_end = true;
      break;
    }
    out.bytes_read += static_cast<std::uintmax_t>(n);
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const void* lf_at = std::memchr(chunk.data(), '\n', chunk.size());
      const std::size_t len = lf_at ? static_cast<std::size_t>(static_cast<const char*>(lf_at) - chunk.data()) : chunk.size();
      const std::string_view piece = chunk.substr(0, len);
      chunk.remove_prefix(lf_at ? len + 1 : len);
      if (skipping) {
        if (lf_at) skipping = false;
        continue;
      }
      if (line.size() + piece.size() > limits.max_line_bytes) {
        ++out.long_lines;
        line.clear();
        line.shrink_to_fit();
        skipping = lf_at == nullptr;
        continue;
      }
      if (!lf_at) {
        line.append(piece);
        continue;
      }
      if (line.empty()) {
        on_line(piece);
      } else {
        line.append(piece);
        on_line(line);
        line.clear();
      }
    }
  }
  if (!at_end) {
    // At the bound: the end of the file, or a file that grew past it while it was read,
    // whose rest is for no pass.
    char more = 0;
    ssize_t n = 0;
    do n = ::read(fd, &more, 1);
    while (n < 0 && errno == EINTR);
    at_end = n == 0;
    if (!at_end) out.cut_short = true;
  }
  if (at_end && !line.empty()) on_line(line);
  return out;
}

}  // namespace quillmoth
