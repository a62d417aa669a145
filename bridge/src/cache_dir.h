// Where the bridge drops its events: the application's cache directory, read afresh on
// every run from the application's "settings.json" by the application's own reader.
#pragma once

#include <string>

namespace quillmoth::bridge {

// The cache directory: the folder "settings.json" of the application folder names, by
// the application's rules (cache_dir_from_settings_file, shared with the application),
// else the application folder; a file that is missing or cannot be read counts as
// naming none. Never fails and creates nothing.
std::string bridge_cache_dir();

}  // namespace quillmoth::bridge
