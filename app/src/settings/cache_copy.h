// Carrying the cache files other than the task store into a new cache directory when the
// user moves it: the voice history, the price cache and the monthly work-usage cache.
#pragma once

#include <filesystem>

#include "base/util/result.h"

namespace quillmoth {

// The SQLite stores of the cache directory that are copied besides "tasks.sqlite".
inline constexpr const char* kCopiedCacheStores[] = {"voice.sqlite", "pricing-cache.sqlite"};
// The folder of the monthly work-usage cache files.
inline constexpr const char* kWorkUsageFolder = "work-usage";

// Copies each store of kCopiedCacheStores (through SQLite's online backup, so a store in
// use is copied whole) and every file under "work-usage" from `from` into `to`. Each file
// is written under a temporary name in its target folder and renamed into place; a
// target that is as new as its source or newer is left alone. A missing source file is
// skipped, and so is one cache_file_refusal refuses (a link, another user's, one others
// may write: nothing the application would open). The first failure ends the copy with
// its reason; what was copied stays.
Status copy_cache_files(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quillmoth
