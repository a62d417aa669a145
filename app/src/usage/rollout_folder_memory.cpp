#include "usage/rollout_folder_memory.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <string_view>

#include "base/util/directory_listing.h"
#include "usage/usage_log_parser.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;

std::int64_t modified_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Modified no more than 62 days before `now`, or later than now.
bool recent(std::int64_t modified, std::chrono::system_clock::time_point now) {
  const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  constexpr std::int64_t kLimit = std::int64_t{5356800} * 1000000000;
  return modified > at || at - modified <= kLimit;
}

}  // namespace

void RolloutFolderMemory::walk_in_full(const fs::path& root, std::vector<fs::path>& recent_files,
                                       std::chrono::system_clock::time_point now) {
  bool any = false;
  visit(root.native(), true, recent_files, now, any);
}

bool RolloutFolderMemory::walk_changed(const fs::path& root, std::vector<fs::path>& recent_files,
                                       std::chrono::system_clock::time_point now) {
  bool any = false;
  visit(root.native(), false, recent_files, now, any);
  return any;
}

void RolloutFolderMemory::forget_below(const std::string& folder) {
  auto it = folders_.find(folder);
  if (it == folders_.end()) return;
  std::vector<std::string> subs = std::move(it->second.subfolders);
  folders_.erase(it);
  for (const std::string& s : subs) forget_below(s);
}

void RolloutFolderMemory::visit(const std::string& folder, bool in_full, std::vector<fs::path>& recent_files,
                                std::chrono::system_clock::time_point now, bool& any_recent) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    forget_below(folder);
    return;
  }
  const FileStamp stamp{0, static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev),
                        modified_ns(st)};
  auto known = folders_.find(folder);
  if (!in_full && known != folders_.end() && known->second.stamp == stamp) {
    for (auto f = known->second.files.begin(); !any_recent && f != known->second.files.end(); ++f) {
      any_recent = recent(f->second, now);
    }
    const std::vector<std::string> subs = known->second.subfolders;
    for (const std::string& s : subs) visit(s, false, recent_files, now, any_recent);
    return;
  }
  Folder seen{stamp, {}, {}};
  auto entries = list_directory_text(folder);
  if (!entries) {
    forget_below(folder);
    return;
  }
  for (DirectoryEntryText& e : *entries) {
    if (e.is_directory) {
      seen.subfolders.push_back(std::move(e.path));
      continue;
    }
    if (!is_rollout_name(e.name())) continue;
    const std::uint64_t name = std::hash<std::string_view>{}(e.name());
    if (known != folders_.end() && !in_full) {
      const auto& before = known->second.files;
      auto it = std::lower_bound(before.begin(), before.end(), std::pair{name, std::int64_t{INT64_MIN}});
      if (it != before.end() && it->first == name) {
        // Its changes come as notices: kept as it was last looked at.
        any_recent = any_recent || recent(it->second, now);
        seen.files.emplace_back(name, it->second);
        continue;
      }
    }
    // One look at the file (followed through a link) for both its kind and its age.
    struct stat fst{};
    if (::stat(e.path.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
    const std::int64_t modified = modified_ns(fst);
    if (recent(modified, now)) {
      any_recent = true;
      recent_files.emplace_back(e.path);
    }
    seen.files.emplace_back(name, modified);
  }
  std::sort(seen.files.begin(), seen.files.end());
  seen.files.shrink_to_fit();
  // Folders gone since are forgotten with everything below them.
  if (known != folders_.end()) {
    for (const std::string& s : known->second.subfolders) {
      if (std::find(seen.subfolders.begin(), seen.subfolders.end(), s) == seen.subfolders.end()) forget_below(s);
    }
  }
  const std::vector<std::string> subs = seen.subfolders;
  folders_[folder] = std::move(seen);
  for (const std::string& s : subs) visit(s, in_full, recent_files, now, any_recent);
}

}  // namespace quillmoth
