/*
 * Turns the cache directory setting into a folder ready for use: the text becomes a path, the path
 * is judged, and only then are sub-folders created. The first step that fails ends the sequence
 * with its error, so a refused folder gets no sub-folders.
 */
#include "settings/cache_dir_setting.h"

#include "base/paths.h"
#include "base/util/private_folder.h"
#include "base/util/utf8.h"
#include "seams/app_folder.h"
#include "base/cache_dir_trust.h"
#include "platform/known_folders.h"

namespace quillmoth {
namespace fs = std::filesystem;

Result<fs::path> resolve_cache_dir_setting(const platform::KnownFolders& folders,
                                           const std::optional<std::string>& setting) {
  // A view into the caller's string, hence the copy in the final return; " \t " trims to empty and
  // gives the default folder.
  std::string_view trimmed = setting ? utf8::trim_white_space(*setting) : std::string_view();
  if (trimmed.empty()) return default_app_data_dir(folders);
  if (!is_absolute_path_text(trimmed)) return fail("缓存目录必须使用绝对路径。");
  return fs::path(std::string(trimmed));
}

Result<fs::path> apply_cache_dir_setting(const platform::KnownFolders& folders,
                                         const std::optional<std::string>& setting) {
  auto dir = resolve_cache_dir_setting(folders, setting);
  if (!dir) return dir;
  auto chosen = choose_trusted_cache_dir(folders, *dir);
  if (!chosen) return chosen;
  // For a link, the choice can be the folder behind it, so continue with *chosen; *dir would
  // follow the link again.
  if (auto made = ensure_cache_subdirs(*chosen); !made) return fail(made.error().with_context("无法创建缓存目录："));
  return *chosen;
}

Result<fs::path> choose_trusted_cache_dir(const platform::KnownFolders& folders, const fs::path& dir) {
  const CacheDirChoice choice =
      choose_cache_dir(dir.string(), default_app_data_dir(folders).string(), [](const std::string& path) {
        // The sense is inverted here: nullopt reports success, a text the failure.
        auto made = make_private_folder(path, false);
        return made ? std::nullopt : std::optional<std::string>(made.error().text());
      });
  if (choice.refused) return fail(*choice.refused);
  return fs::path(choice.directory);
}

}  // namespace quillmoth
