#include "platform/linux/folder_scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/util/errno_text.h"

namespace quillmoth::platform {
namespace fs = std::filesystem;

namespace {

bool stamp_of(const fs::path& path, FileStamp& out) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  out.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uintmax_t>(st.st_size);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.inode = st.st_ino;
  out.folder = S_ISDIR(st.st_mode);
  return true;
}

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool old_stamp_differs(const FileStamp& a, const FileStamp& b) {
  return !b.folder && (a.size != b.size || a.mtime_ns != b.mtime_ns);
}

ChangeNotice notice(ChangeKind kind, fs::path path) { return {kind, {std::move(path)}, std::nullopt}; }

}  // namespace

FolderSnapshot scan_folder(const fs::path& folder, bool recursive) {
  FolderSnapshot out;
  std::error_code ec;
  const auto options = fs::directory_options::skip_permission_denied;
  if (recursive) {
    for (fs::recursive_directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec)) {
      FileStamp stamp;
      if (stamp_of(it->path(), stamp)) out.emplace(it->path(), stamp);
    }
  } else {
    for (fs::directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec)) {
      FileStamp stamp;
      if (stamp_of(it->path(), stamp)) out.emplace(it->path(), stamp);
    }
  }
  return out;
}

std::vector<ChangeNotice> compare_scans(const FolderSnapshot& before, const FolderSnapshot& after,
                                        std::set<fs::path>& unsettled) {
  std::vector<ChangeNotice> renames, creates, modifies, removes, settled;
  // The names gone this time by inode: a new name with one of them is that file renamed.
  std::map<ino_t, fs::path> gone;
  for (const auto& [path, stamp] : before) {
    if (!after.contains(path)) gone.emplace(stamp.inode, path);
  }
  std::set<fs::path> renamed_away;
  std::set<fs::path> changed;
  for (const auto& [path, stamp] : after) {
    auto old = before.find(path);
    if (old == before.end()) {
      auto from = gone.find(stamp.inode);
      if (from != gone.end() && before.at(from->second).folder == stamp.folder) {
        renames.push_back(notice(ChangeKind::rename_from, from->second));
        renames.push_back(notice(ChangeKind::rename_to, path));
        renamed_away.insert(from->second);
        // A file renamed into place is complete, unless it was still being written.
        if (unsettled.erase(from->second) || old_stamp_differs(before.at(from->second), stamp)) changed.insert(path);
        gone.erase(from);
      } else {
        creates.push_back(notice(ChangeKind::create, path));
        if (!stamp.folder) changed.insert(path);
      }
    } else if (old->second.inode != stamp.inode) {
      // Replaced by another file under the same name (a writer's rename over it).
      creates.push_back(notice(ChangeKind::create, path));
      if (!stamp.folder) changed.insert(path);
    } else if (old_stamp_differs(old->second, stamp)) {
      modifies.push_back(notice(ChangeKind::modify, path));
      changed.insert(path);
    }
  }
  for (const auto& [path, stamp] : before) {
    if (!after.contains(path) && !renamed_away.contains(path)) {
      removes.push_back(notice(ChangeKind::remove, path));
      unsettled.erase(path);
    }
  }
  for (auto it = unsettled.begin(); it != unsettled.end();) {
    if (changed.contains(*it) || !after.contains(*it)) {
      ++it;
      continue;
    }
    settled.push_back(notice(ChangeKind::close_write, *it));
    it = unsettled.erase(it);
  }
  unsettled.insert(changed.begin(), changed.end());
  std::vector<ChangeNotice> out = std::move(renames);
  for (auto* part : {&creates, &modifies, &removes, &settled}) {
    for (auto& n : *part) out.push_back(std::move(n));
  }
  return out;
}

FolderScanner::FolderScanner(Deliver deliver, std::chrono::milliseconds interval, std::string thread_name)
    : deliver_(std::move(deliver)), interval_(interval), thread_name_(std::move(thread_name)) {}

FolderScanner::~FolderScanner() { thread_.stop(); }

Status FolderScanner::add(const fs::path& folder, bool recursive) {
  // The checks inotify makes of a folder to watch: it exists, is one, and can be read.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  ::close(fd);
  FolderSnapshot first = scan_folder(folder, recursive);
  {
    std::lock_guard lock(mutex_);
    Watched& w = folders_[folder];
    w.recursive = w.recursive || recursive;
    w.last = std::move(first);
    w.unsettled.clear();
  }
  if (thread_.running()) return {};
  return thread_.start_passes(thread_name_, interval_, [this](std::stop_token) { pass(); });
}

void FolderScanner::pass() {
  std::vector<std::pair<fs::path, bool>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [folder, w] : folders_) targets.emplace_back(folder, w.recursive);
  }
  for (const auto& [folder, recursive] : targets) {
    const bool present = is_folder(folder);
    FolderSnapshot now = present ? scan_folder(folder, recursive) : FolderSnapshot{};
    std::vector<ChangeNotice> notices;
    {
      std::lock_guard lock(mutex_);
      auto it = folders_.find(folder);
      if (it == folders_.end()) continue;
      notices = compare_scans(it->second.last, now, it->second.unsettled);
      it->second.last = std::move(now);
      if (!present) {
        notices.push_back({ChangeKind::any, {}, "the watched folder is gone", WatchFault::lost, folder});
        folders_.erase(it);
      }
    }
    for (auto& n : notices) deliver_(std::move(n));
  }
}

}  // namespace quillmoth::platform
