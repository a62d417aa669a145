// Where the bridge drops its events: the application's cache directory, read afresh on
// every run from "cacheDirectory" in the application's "settings.json".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmoth::bridge {

// The largest "settings.json" the bridge reads; a bigger file counts as unusable.
inline constexpr std::size_t kMaxSettingsBytes = 4u << 20;

// The cache directory named by the text of a settings file, or none when the text is
// not valid UTF-8, not JSON (a leading byte-order mark included), not an object, or its
// "cacheDirectory" is missing, not a string, blank, not absolute or holds a NUL.
// The returned path is the value without white space at either end.
std::optional<std::string> cache_dir_from_settings_text(std::string_view text);

// The cache directory: the settings' "cacheDirectory" when usable, else the application
// folder. Never fails and creates nothing.
std::string bridge_cache_dir();

}  // namespace quillmoth::bridge
