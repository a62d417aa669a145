/*
 * Decides which folder a lost cache file is made again in. relink_place has choose_cache_dir judge
 * the file's own folder and then checks the file names in it; after a refusal, or when that folder
 * is the fallback itself, it holds the fallback to its own rule. The first refusal is carried
 * along, to explain the fallback or to lead its error.
 */
#include "base/relink_place.h"

#include <fmt/format.h>

#include "base/util/private_folder.h"

namespace quillmoth {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> make_folder(const std::string& path) {
  auto made = make_private_folder(path, false);
  return made ? std::nullopt : std::optional<std::string>(made.error().text());
}

std::optional<std::string> refused_file(const fs::path& folder, const std::vector<std::string>& files,
                                        const TrustView& view) {
  for (const std::string& name : files) {
    if (auto refused = cache_file_refusal((folder / name).string(), view)) return refused;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> sqlite_file_names(std::string_view name) {
  std::vector<std::string> out;
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) out.push_back(std::string(name) + suffix);
  return out;
}

Result<RelinkPlace> relink_place(const fs::path& folder, const fs::path& fallback, const std::vector<std::string>& files,
                                 const TrustView& view) {
  std::optional<std::string> refused;
  const CacheDirChoice choice = choose_cache_dir(folder.string(), fallback.string(), make_folder, view);
  if (choice.directory != fallback.string() || choice.refused) {
    refused = choice.refused;
    // The files are looked at only when the folder passed, so a refusal of the folder is the one
    // reported.
    if (!refused) refused = refused_file(choice.directory, files, view);
    if (!refused) return RelinkPlace{choice.directory, std::nullopt};
  }
  if (auto app = settle_app_folder(fallback.string(), make_folder, view)) {
    return fail(ErrorKind::refused, refused ? *refused + app->why : app->why);
  }
  if (auto file = refused_file(fallback, files, view)) {
    return fail(ErrorKind::refused, refused ? *refused + *file : *file);
  }
  // `refused` is none here only when the block above was skipped, that is when the fallback was
  // chosen without a refusal.
  return RelinkPlace{fallback, refused};
}

std::string relinked_elsewhere_notice(std::string_view what, const fs::path& gone, const fs::path& now_at,
                                      const std::string& why, std::string_view detail) {
  // `why` stands between two sentences with nothing added, so it must bring its own closing
  // punctuation; `detail` follows the new path directly.
  return fmt::format("{} {} 在运行中被删除、移走或替换，原来的文件夹已不能再用。{}运行中的全部记录已带到默认位置 {}{}，此后都记录在这里。",
                     what, gone.string(), why, now_at.string(), detail);
}

}  // namespace quillmoth
