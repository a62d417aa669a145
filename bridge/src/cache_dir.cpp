#include "cache_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "settings/settings_cache_dir.h"
#include "folders.h"

namespace quillmoth::bridge {
namespace {

struct SettingsRead {
  std::optional<std::string> bytes;  // none: missing, unreadable or too large
  bool too_large = false;
};

// The whole file, read no further than kMaxSettingsFileBytes + 1 bytes. The application
// refuses the same files by the same limit, so both still come to the same answer.
SettingsRead read_settings_file(const std::string& path) {
  SettingsRead out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxSettingsFileBytes) {
    ::close(fd);
    out.too_large = true;
    return out;
  }
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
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
    if (bytes.size() > kMaxSettingsFileBytes) break;  // grew while being read
  }
  ::close(fd);
  if (!ok) return out;
  if (bytes.size() > kMaxSettingsFileBytes) {
    out.too_large = true;
    return out;
  }
  out.bytes = std::move(bytes);
  return out;
}

}  // namespace

BridgeCacheDir bridge_cache_dir() {
  const std::string app = app_folder();
  const std::string settings = join_path(app, "settings.json");
  SettingsRead read = read_settings_file(settings);
  if (read.bytes) {
    if (auto dir = cache_dir_from_settings_file(*read.bytes).directory) return {*dir, std::nullopt};
  }
  if (read.too_large) {
    return {app, settings + " is larger than " + std::to_string(kMaxSettingsFileBytes) +
                     " bytes and was not read; using the application folder"};
  }
  return {app, std::nullopt};
}

}  // namespace quillmoth::bridge
