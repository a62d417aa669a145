#include "usage/rollout_folder_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>

#include "base/util/directory_listing.h"
#include "usage/usage_log_parser.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;

std::int64_t rollout_modified_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Threads that help look at the files of a large folder seen for the first time.
constexpr std::size_t kRolloutLookThreads = 3;

// Modified no more than 62 days before `now`, or later than now.
bool recent_rollout(std::int64_t modified, std::chrono::system_clock::time_point now) {
  const std::int64_t at = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  constexpr std::int64_t kLimit = std::int64_t{5356800} * 1000000000;
  return modified > at || at - modified <= kLimit;
}

// A rollout name a listing gave, kept in the listing's text; `looked`: its look was
// needed to learn its kind (a link, or a file system that gives no kinds) and is done.
struct ListedRollout {
  std::uint32_t at = 0;
  std::uint32_t size = 0;
  std::uint64_t name = 0;
  bool looked = false;
  bool regular = false;
  FileStamp stamp;
};

// One look at a file through its open folder, followed through a link.
bool look_at_rollout(int folder_fd, const char* name, FileStamp& stamp) {
  struct stat st{};
  if (::fstatat(folder_fd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) return false;
  stamp = {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
           static_cast<std::uint64_t>(st.st_dev), rollout_modified_ns(st)};
  return true;
}

// Looks at the listed files `wanted` (places in `listed`) not looked at yet, on a few
// threads when `helpers` and there are many (a history keeps a thousand or more in a
// day's folder, and each look is a system call of its own).
void look_at_rollouts(int folder_fd, const std::string& text, std::vector<ListedRollout>& listed,
                      const std::vector<std::size_t>& wanted, bool helpers) {
  constexpr std::size_t kChunk = 128;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t from; (from = next.fetch_add(kChunk)) < wanted.size();) {
      for (std::size_t k = from; k < std::min(wanted.size(), from + kChunk); ++k) {
        ListedRollout& r = listed[wanted[k]];
        if (!r.looked) r.regular = look_at_rollout(folder_fd, text.c_str() + r.at, r.stamp);
        r.looked = true;
      }
    }
  };
  std::vector<std::jthread> threads;
  const std::size_t count = helpers ? std::min<std::size_t>(kRolloutLookThreads, wanted.size() / (4 * kChunk)) : 0;
  for (std::size_t t = 0; t < count; ++t) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread looks at the rest
    }
  }
  work();
}

std::string joined_path(const std::string& folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path = folder;
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

// The length, inode and device of a file in one number (splitmix64's mixing steps).
std::uint64_t rollout_shape(const FileStamp& stamp) {
  auto mix = [](std::uint64_t x) {
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  };
  return mix(mix(mix(stamp.size) ^ stamp.inode) ^ stamp.device);
}

}  // namespace

// What one walk carries from folder to folder.
struct RolloutFolderMemory::Walk {
  bool in_full;
  std::chrono::system_clock::time_point now;
  std::vector<FoundRollout>& changed;
  bool any_recent = false;
};

bool RolloutFolderMemory::walk_in_full(const fs::path& root, std::vector<FoundRollout>& changed,
                                       std::chrono::system_clock::time_point now) {
  Walk walk{true, now, changed};
  visit(root.native(), walk);
  return walk.any_recent;
}

bool RolloutFolderMemory::walk_changed(const fs::path& root, std::vector<FoundRollout>& changed,
                                       std::chrono::system_clock::time_point now) {
  Walk walk{false, now, changed};
  visit(root.native(), walk);
  return walk.any_recent;
}

void RolloutFolderMemory::forget_below(const std::string& folder) {
  auto it = folders_.find(folder);
  if (it == folders_.end()) return;
  std::vector<std::string> subs = std::move(it->second.subfolders);
  folders_.erase(it);
  for (const std::string& s : subs) forget_below(s);
}

namespace {

// The entries of the open folder: its sub-folders (full paths) and its rollout files
// (names in `text`); false when it cannot be read.
bool list_rollout_folder(int fd, const std::string& folder, std::vector<std::string>& subfolders,
                         std::string& text, std::vector<ListedRollout>& listed) {
  auto read = for_each_directory_name(fd, [&](std::string_view name, unsigned char type) {
    ListedRollout r;
    if (type == DT_LNK || type == DT_UNKNOWN) {
      // What the name stands for is asked of the system (once, and kept as its look).
      struct stat st{};
      if (::fstatat(fd, std::string(name).c_str(), &st, 0) != 0) return;
      if (S_ISDIR(st.st_mode)) type = DT_DIR;
      r.looked = true;
      r.regular = S_ISREG(st.st_mode);
      r.stamp = {static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(st.st_ino),
                 static_cast<std::uint64_t>(st.st_dev), rollout_modified_ns(st)};
    } else if (type != DT_REG && type != DT_DIR) {
      return;
    }
    if (type == DT_DIR) {
      subfolders.push_back(joined_path(folder, name));
      return;
    }
    if (!is_rollout_name(name)) return;
    r.at = static_cast<std::uint32_t>(text.size());
    r.size = static_cast<std::uint32_t>(name.size());
    r.name = std::hash<std::string_view>{}(name);
    text.append(name);
    text.push_back('\0');
    listed.push_back(r);
  });
  return read.has_value();
}

}  // namespace

void RolloutFolderMemory::visit(const std::string& folder, Walk& walk) {
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    forget_below(folder);
    return;
  }
  // The stamp from before the listing: a change during it shows at the next walk.
  const FileStamp stamp{0, static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev),
                        rollout_modified_ns(st)};
  auto known = folders_.find(folder);
  const Folder* before = known == folders_.end() ? nullptr : &known->second;
  if (!walk.in_full && before != nullptr && before->stamp == stamp) {
    for (auto f = before->files.begin(); !walk.any_recent && f != before->files.end(); ++f) {
      walk.any_recent = recent_rollout(f->modified_ns, walk.now);
    }
    const std::vector<std::string> subs = before->subfolders;
    for (const std::string& s : subs) visit(s, walk);
    return;
  }
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Folder seen{stamp, {}, {}};
  std::string text;
  std::vector<ListedRollout> listed;
  if (fd < 0 || !list_rollout_folder(fd, folder, seen.subfolders, text, listed)) {
    if (fd >= 0) ::close(fd);
    forget_below(folder);
    return;
  }
  auto remembered = [&](std::uint64_t name) -> const File* {
    if (before == nullptr) return nullptr;
    auto it = std::lower_bound(before->files.begin(), before->files.end(), File{name});
    return it != before->files.end() && it->name == name ? &*it : nullptr;
  };
  // The files to look at: all of them in a full walk, else the ones new here (the
  // others' changes come as notices: each is kept as it was last looked at).
  std::vector<std::size_t> wanted;
  seen.files.reserve(listed.size());
  for (std::size_t k = 0; k < listed.size(); ++k) {
    const File* was = walk.in_full ? nullptr : remembered(listed[k].name);
    if (was == nullptr) {
      wanted.push_back(k);
      continue;
    }
    walk.any_recent = walk.any_recent || recent_rollout(was->modified_ns, walk.now);
    seen.files.push_back(*was);
  }
  look_at_rollouts(fd, text, listed, wanted, before == nullptr);
  ::close(fd);
  for (std::size_t k : wanted) {
    const ListedRollout& r = listed[k];
    if (!r.regular) continue;
    const File now{r.name, r.stamp.modified_ns, rollout_shape(r.stamp)};
    seen.files.push_back(now);
    if (!recent_rollout(now.modified_ns, walk.now)) continue;
    walk.any_recent = true;
    const File* was = remembered(r.name);
    const bool same = was != nullptr && was->modified_ns == now.modified_ns && was->shape == now.shape;
    if (!same) walk.changed.push_back({joined_path(folder, std::string_view(text).substr(r.at, r.size)), r.stamp});
  }
  std::sort(seen.files.begin(), seen.files.end());
  // Folders gone since are forgotten with everything below them.
  if (before != nullptr) {
    for (const std::string& s : before->subfolders) {
      if (std::find(seen.subfolders.begin(), seen.subfolders.end(), s) == seen.subfolders.end()) forget_below(s);
    }
  }
  const std::vector<std::string> subs = seen.subfolders;
  folders_[folder] = std::move(seen);
  for (const std::string& s : subs) visit(s, walk);
}

}  // namespace quillmoth
