// The user's base folders by the numbers the front end's path facility names them with
// (audio, cache, config, …, template), resolved the way this desktop keeps them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quillmoth::platform {

// 1 audio, 2 cache, 3 config, 4 data, 5 local data, 6 documents, 7 downloads, 8 pictures,
// 9 public, 10 videos, 11 resources (the program's folder), 12 temporary, 13 app config,
// 14 app data, 15 app local data, 16 app cache, 17 app log, 18 desktop, 19 executables,
// 20 fonts, 21 home, 22 runtime, 23 templates.
inline constexpr int kFirstBaseDirectory = 1;
inline constexpr int kLastBaseDirectory = 23;

// The folder of that number; the app folders are "<base>/<identifier>" (the log folder
// "<data>/<identifier>/logs"). None for a number outside 1–23 or a folder this user has
// none of (no XDG music folder, no runtime folder).
std::optional<std::filesystem::path> base_directory(int which, std::string_view identifier);

}  // namespace quillmoth::platform
