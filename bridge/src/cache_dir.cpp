#include "cache_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "settings/settings_cache_dir.h"
#include "folders.h"

namespace quillmoth::bridge {
namespace {

// The whole file, or none when it cannot be opened or read. (No size limit: the
// application reads any size, and both must come to the same answer.)
std::optional<std::string> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

}  // namespace

std::string bridge_cache_dir() {
  const std::string app = app_folder();
  if (auto text = read_whole_file(join_path(app, "settings.json"))) {
    if (auto dir = cache_dir_from_settings_file(*text).directory) return *dir;
  }
  return app;
}

}  // namespace quillmoth::bridge
