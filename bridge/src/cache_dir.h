// Where the bridge drops its events: the application's cache directory, read afresh on
// every run from the application's "settings.json" by the application's own reader.
#pragma once

#include <optional>
#include <string>

namespace quillmoth::bridge {

struct BridgeCacheDir {
  std::string directory;
  // A line for standard error when the settings file was set aside (too large).
  std::optional<std::string> warning;
};

// The cache directory: the folder "settings.json" of the application folder names, by
// the application's rules (cache_dir_from_settings_file, shared with the application),
// else the application folder; a file that is missing or cannot be read counts as
// naming none, and so does one larger than kMaxSettingsFileBytes (read no further than
// that, and said in `warning`). Never fails and creates nothing.
BridgeCacheDir bridge_cache_dir();

}  // namespace quillmoth::bridge
