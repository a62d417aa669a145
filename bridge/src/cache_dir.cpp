#include "cache_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "folders.h"
#include "json_text.h"
#include "text.h"

namespace quillmoth::bridge {
namespace {

// The whole file, or none when it cannot be opened or read or is larger than the limit.
std::optional<std::string> read_small_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[16384];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxSettingsBytes) {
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

std::optional<std::string> cache_dir_from_settings_text(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  auto doc = parse_json_text(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("cacheDirectory");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  std::string_view dir = trim_white_space(it->get_ref<const std::string&>());
  // A NUL would silently cut the path short when it reaches the system.
  if (!dir.starts_with('/') || dir.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(dir);
}

std::string bridge_cache_dir() {
  const std::string app = app_folder();
  if (auto text = read_small_file(join_path(app, "settings.json"))) {
    if (auto dir = cache_dir_from_settings_text(*text)) return *dir;
  }
  return app;
}

}  // namespace quillmoth::bridge
