// The cache directory that the text of "settings.json" names, by the one rule that the
// application and the bridge both link: the file is read as strictly as the application
// reads it, so an inbox the bridge writes to is always the one the application watches.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace quillmoth {

// The largest "settings.json" either program reads. The file holds a few kilobytes of
// switches and names; a bigger one is refused unread (the application starts on its
// defaults and the bridge uses the application folder), so that a damaged or planted
// file cannot make every hook call read hundreds of megabytes.
inline constexpr std::size_t kMaxSettingsFileBytes = 1u << 20;

// What a settings file says about the cache directory.
struct SettingsCacheDir {
  // The chosen folder (trimmed, absolute); none means the application folder.
  std::optional<std::string> directory;
  // Why the whole file was refused (then `directory` is none): the reader's message.
  std::optional<std::string> refused;

  bool operator==(const SettingsCacheDir&) const = default;
};

// Reads `bytes` with deserialize_persisted_settings: a file it refuses (not strict JSON,
// a required member missing, a value of the wrong kind, a repeated key...) names no
// folder and says why; otherwise the "cacheDirectory" setting as normalisation keeps it.
SettingsCacheDir cache_dir_from_settings_file(std::string_view bytes);

// The "cacheDirectory" setting as normalisation keeps it: Unicode White_Space trimmed
// from both ends, and only an absolute path (this system's rules) without a NUL survives.
std::optional<std::string> normalized_cache_directory(const std::optional<std::string>& setting);

}  // namespace quillmoth
