#include "settings/settings_cache_dir.h"

#include "settings/settings.h"
#include "base/paths_platform.h"
#include "base/util/utf8.h"

namespace quillmoth {

std::optional<std::string> normalized_cache_directory(const std::optional<std::string>& setting) {
  if (!setting) return std::nullopt;
  std::string dir(utf8::trim_white_space(*setting));
  if (dir.empty() || !native_path_rules().is_absolute(dir)) return std::nullopt;
  // A NUL would cut the path short where it reaches the system, silently naming
  // another folder.
  if (dir.find('\0') != std::string::npos) return std::nullopt;
  return dir;
}

SettingsCacheDir cache_dir_from_settings_file(std::string_view bytes) {
  auto settings = deserialize_persisted_settings(bytes);
  if (!settings) return SettingsCacheDir{std::nullopt, settings.error().text()};
  return SettingsCacheDir{normalized_cache_directory(settings->app.cache_directory), std::nullopt};
}

}  // namespace quillmoth
