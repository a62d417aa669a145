// Where a file of the cache directory is made again after it went away while the
// application held it (its folder deleted, moved away or replaced): back at its path only
// when its folder passes the rule the start holds it to, else where a start with that
// folder refused would keep it, so that nothing is written into a folder someone else
// made at the same name, nor into a file someone else left there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cache_dir_trust.h"
#include "base/util/result.h"

namespace quillmoth {

struct RelinkPlace {
  // The folder the file goes into: its own (links resolved), or `fallback`.
  std::filesystem::path folder;
  // Why its own folder, or what stands there at one of the file's names, is not used;
  // none when the file goes back into its own folder.
  std::optional<std::string> refused;

  bool operator==(const RelinkPlace&) const = default;
};

// `folder` (absolute) when the cache-directory rule trusts it (judge_cache_dir: the
// user's own, closed to others, no one else's link or folder on the way; a missing one is
// made 0700 and judged again, so a folder someone made first is not taken) and none of
// `files` in it is refused (cache_file_refusal). Otherwise `fallback`, the application
// folder, which a start falls back to: held to the application folder's rule
// (settle_app_folder) and its `files` to cache_file_refusal, with why `folder` was not
// used. `folder` being `fallback` gives it on those terms. The error, when even the
// fallback may not be used, says why (nothing has been written then). Nothing is made
// but missing folders.
Result<RelinkPlace> relink_place(const std::filesystem::path& folder, const std::filesystem::path& fallback,
                                 const std::vector<std::string>& files, const TrustView& view = system_trust_view());

// The names the SQLite database `name` may have in its folder: the file, its rollback
// journal, its write-ahead log and the log's shared-memory index.
std::vector<std::string> sqlite_file_names(std::string_view name);

// The sentence the user reads when `what` (a noun: "任务数据库", "语音历史") at `gone`
// went away while open and its folder was refused: why, and where it is now (`now_at`,
// followed by `detail`, e.g. what it holds).
std::string relinked_elsewhere_notice(std::string_view what, const std::filesystem::path& gone,
                                      const std::filesystem::path& now_at, const std::string& why,
                                      std::string_view detail = {});

}  // namespace quillmoth
