// The cache directory that the "cacheDirectory" setting names, resolved, held to the
// cache-directory rule (base/cache_dir_trust.h) and made ready for use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/util/result.h"

namespace quillmoth {
namespace platform {
class KnownFolders;
}

// The folder a "cacheDirectory" setting names: none or blank gives the application
// folder; a trimmed absolute path is kept; anything else fails with
// "缓存目录必须使用绝对路径。". Creates nothing.
Result<std::filesystem::path> resolve_cache_dir_setting(const platform::KnownFolders& folders,
                                                       const std::optional<std::string>& setting);

// Resolves the setting, holds the folder to the cache-directory rule (choose_cache_dir:
// its refusal text is the error) and creates its sub-folders; the caller keeps the folder
// as the one in use (the run's services hold it). A creation failure gives
// "无法创建缓存目录：" + the system's text.
Result<std::filesystem::path> apply_cache_dir_setting(const platform::KnownFolders& folders,
                                                     const std::optional<std::string>& setting);

// `dir` when the cache-directory rule trusts it (a missing folder is made 0700 first and
// judged again); the application folder passes unjudged. The error is the rule's text.
Result<std::filesystem::path> choose_trusted_cache_dir(const platform::KnownFolders& folders,
                                                      const std::filesystem::path& dir);

}  // namespace quillmoth
