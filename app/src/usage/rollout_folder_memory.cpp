#include "usage/rollout_folder_memory.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/util/directory_listing.h"
#include "usage/usage_log_parser.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;

std::int64_t modified_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Threads that help look at the files of a large folder.
constexpr std::size_t kLookThreads = 3;

// Modified no more than 62 days before `now`, or later than now.
bool recent(std::int64_t modified, std::chrono::system_clock::time_point now) {
  const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  constexpr std::int64_t kLimit = std::int64_t{5356800} * 1000000000;
  return modified > at || at - modified <= kLimit;
}

// One look at a file (followed through a link) for both its kind and its age.
struct Look {
  bool regular = false;
  FileStamp stamp;
};

// Looks at the files, on a few threads when there are many (a history keeps a thousand
// or more in a day's folder, and each look is a system call of its own).
std::vector<Look> look_at(const std::vector<DirectoryEntryText*>& files) {
  std::vector<Look> looks(files.size());
  constexpr std::size_t kChunk = 128;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t from; (from = next.fetch_add(kChunk)) < files.size();) {
      for (std::size_t k = from; k < std::min(files.size(), from + kChunk); ++k) {
        struct stat st{};
        if (::stat(files[k]->path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        looks[k] = {true,
                    {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_dev), modified_ns(st)}};
      }
    }
  };
  std::vector<std::jthread> helpers;
  const std::size_t wanted = std::min<std::size_t>(kLookThreads, files.size() / (4 * kChunk));
  for (std::size_t t = 0; t < wanted; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread looks at the rest
    }
  }
  work();
  for (std::jthread& h : helpers) h.join();
  return looks;
}

}  // namespace

void RolloutFolderMemory::walk_in_full(const fs::path& root, std::vector<FoundRollout>& recent_files,
                                       std::chrono::system_clock::time_point now) {
  bool any = false;
  visit(root.native(), true, recent_files, now, any);
}

bool RolloutFolderMemory::walk_changed(const fs::path& root, std::vector<FoundRollout>& recent_files,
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

void RolloutFolderMemory::visit(const std::string& folder, bool in_full, std::vector<FoundRollout>& recent_files,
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
  // The files to look at: the ones not kept from before.
  std::vector<DirectoryEntryText*> to_look_at;
  std::vector<std::uint64_t> names;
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
    to_look_at.push_back(&e);
    names.push_back(name);
  }
  const std::vector<Look> looks = look_at(to_look_at);
  for (std::size_t k = 0; k < to_look_at.size(); ++k) {
    const Look& look = looks[k];
    if (!look.regular) continue;
    if (recent(look.stamp.modified_ns, now)) {
      any_recent = true;
      recent_files.push_back({std::move(to_look_at[k]->path), look.stamp});
    }
    seen.files.emplace_back(names[k], look.stamp.modified_ns);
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
