/*
 * Turns a cache directory setting into the inbox it leads to, and keeps a list of such inboxes
 * with the time each stopped being named. name() starts or clears that time, and
 * unnamed_past_grace() measures it against the grace. Entries leave only through remove(), and one
 * mutex guards the list.
 */
#include "tasks/inbox_follow.h"

#include <algorithm>

#include "base/cache_dir_trust.h"
#include "base/paths.h"
#include "seams/app_folder.h"
#include "settings/cache_dir_setting.h"

namespace quillmoth {
namespace fs = std::filesystem;

std::optional<fs::path> named_inbox_folder(const platform::KnownFolders& folders,
                                           const std::optional<std::string>& setting) {
  auto dir = resolve_cache_dir_setting(folders, setting);
  if (!dir || same_directory(*dir, default_app_data_dir(folders))) return std::nullopt;
  const CacheDirJudgement judged = judge_cache_dir(dir->string());
  if (judged.verdict == CacheDirVerdict::trusted) return fs::path(judged.at) / "inbox";
  if (judged.verdict == CacheDirVerdict::to_be_made) return *dir / "inbox";
  return std::nullopt;
}

std::vector<fs::path> FollowedInboxes::list() const {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> out;
  for (const Followed& f : folders_) out.push_back(f.inbox);
  return out;
}

bool FollowedInboxes::name(const std::optional<fs::path>& named, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  bool known = false;
  for (Followed& f : folders_) {
    if (named && f.inbox == *named) {
      f.unnamed_since.reset();
      known = true;
    } else if (!f.unnamed_since) {
      // Set only when empty, so repeated calls don't put off the end of the grace.
      f.unnamed_since = now;
    }
  }
  if (!named || known) return false;
  folders_.push_back({*named, std::nullopt});
  return true;
}

std::vector<fs::path> FollowedInboxes::unnamed_past_grace(Clock::time_point now) const {
  std::lock_guard lock(mutex_);
  std::vector<fs::path> out;
  for (const Followed& f : folders_) {
    // With a grace of 10 s, a folder unnamed since second 2 is listed at second 12, not at 11.
    if (f.unnamed_since && now - *f.unnamed_since >= grace_) out.push_back(f.inbox);
  }
  return out;
}

void FollowedInboxes::remove(const fs::path& inbox) {
  std::lock_guard lock(mutex_);
  // Once removed, an inbox counts as new, so name() gives true for it again.
  std::erase_if(folders_, [&](const Followed& f) { return f.inbox == inbox; });
}

}  // namespace quillmoth
