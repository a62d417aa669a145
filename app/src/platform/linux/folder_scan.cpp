#include "platform/linux/folder_scan.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <string_view>

#include "base/util/result.h"

namespace quillmoth::platform {
namespace fs = std::filesystem;

namespace {

bool stamp_from(const struct stat& st, FileStamp& out) {
  out.size = S_ISDIR(st.st_mode) ? 0 : static_cast<std::uintmax_t>(st.st_size);
  out.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.inode = st.st_ino;
  out.folder = S_ISDIR(st.st_mode);
  return true;
}

bool stamp_of(const fs::path& path, FileStamp& out) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && stamp_from(st, out);
}

// The files of a snapshot looked at again through their open folder rather than by their
// whole paths: a tree of thousands of files is looked at in full every pause, and each
// look by path walks every part of it again.
class FolderLooks {
 public:
  FolderLooks() = default;
  FolderLooks(const FolderLooks&) = delete;
  FolderLooks& operator=(const FolderLooks&) = delete;
  ~FolderLooks() {
    if (fd_ >= 0) ::close(fd_);
  }
  // As stamp_of; false also when the file's folder cannot be opened.
  bool stamp(const fs::path& path, FileStamp& out) {
    const std::string& text = path.native();
    const std::size_t slash = text.rfind('/');
    if (slash == std::string::npos || slash + 1 == text.size()) return stamp_of(path, out);
    const std::string_view folder(text.data(), slash == 0 ? 1 : slash);
    if (fd_ < 0 || folder != folder_) {
      if (fd_ >= 0) ::close(fd_);
      folder_.assign(folder);
      fd_ = ::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    struct stat st {};
    return fd_ >= 0 && ::fstatat(fd_, text.c_str() + slash + 1, &st, AT_SYMLINK_NOFOLLOW) == 0 && stamp_from(st, out);
  }

 private:
  int fd_ = -1;
  std::string folder_;
};

bool is_folder(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool old_stamp_differs(const FileStamp& a, const FileStamp& b) {
  return !b.folder && (a.size != b.size || a.mtime_ns != b.mtime_ns);
}

ChangeNotice notice(ChangeKind kind, fs::path path) { return {kind, {std::move(path)}, std::nullopt}; }

// How old a folder's stamp must be before it is trusted to move with the next change.
constexpr std::chrono::seconds kScanStampSettle{1};

// A full scan of a tree this large gives the memory of its passing snapshot back.
constexpr std::size_t kScanTrimFromEntries = 4096;

// A folder's look may come this fraction of its tick early, to go with another's.
constexpr int kScanLookEarly = 4;

// The stamp time of a file written `age` ago, by the clock that stamps files.
std::int64_t written_ago(std::chrono::system_clock::duration age) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>((std::chrono::system_clock::now() - age).time_since_epoch())
      .count();
}

// A folder's own stamp, through a link to it (a watched folder may be one).
bool scanned_folder_stamp(const fs::path& folder, FileStamp& out) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  out = {0, static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_ino, true};
  return true;
}

std::optional<FileStamp> stamp_before_scan(const fs::path& folder) {
  FileStamp own;
  return scanned_folder_stamp(folder, own) ? std::optional(own) : std::nullopt;
}

// Whether a folder's own stamp moved: an entry created, removed or renamed in it.
bool scanned_folder_moved(const fs::path& folder, const FileStamp& was) {
  FileStamp now;
  return !scanned_folder_stamp(folder, now) || !(now == was);
}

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

FolderScanner::FolderScanner(Deliver deliver, std::chrono::milliseconds interval, std::string thread_name,
                             std::chrono::milliseconds longest_pause, OldFilePauses old_pauses)
    : FolderScanner(DeliverFrom([deliver = std::move(deliver)](const fs::path&, ChangeNotice n) { deliver(std::move(n)); }),
                    interval, std::move(thread_name), longest_pause, old_pauses) {}

FolderScanner::FolderScanner(DeliverFrom deliver, std::chrono::milliseconds interval, std::string thread_name,
                             std::chrono::milliseconds longest_pause, OldFilePauses old_pauses)
    : deliver_(std::move(deliver)),
      interval_(interval),
      longest_pause_(std::max(interval, longest_pause)),
      old_pauses_{std::max(longest_pause_, old_pauses.old), std::max({longest_pause_, old_pauses.old, old_pauses.oldest})},
      thread_name_(std::move(thread_name)) {}

FolderScanner::~FolderScanner() { thread_.stop(); }

Status FolderScanner::add(const fs::path& folder, bool recursive, std::optional<std::chrono::milliseconds> interval) {
  // The checks inotify makes of a folder to watch: it exists, is one, and can be read.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno(errno));
  ::close(fd);
  const std::chrono::milliseconds every = std::max(std::chrono::milliseconds(1), interval.value_or(interval_));
  bool scan = true;
  {
    std::lock_guard lock(mutex_);
    auto it = folders_.find(folder);
    if (it != folders_.end() && (it->second.recursive || !recursive)) {
      // Scanned already, as deep: its snapshot stays, so that what changed since its last
      // look is still reported.
      Watched& w = it->second;
      w.interval = std::min(w.interval, every);
      w.tick = w.interval;
      w.look_due = std::min(w.look_due, Clock::now() + w.tick);
      scan = false;
    }
  }
  if (scan) {
    // The stamps are taken before the entries are listed: a change in between moves them.
    const auto own = stamp_before_scan(folder);
    FolderSnapshot first = scan_folder(folder, recursive);
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    auto [it, fresh] = folders_.try_emplace(folder);
    Watched& w = it->second;
    w.recursive = w.recursive || recursive;
    w.interval = fresh ? every : std::min(w.interval, every);
    w.tick = w.interval;
    w.look_due = now + w.tick;
    w.last = std::move(first);
    w.unsettled.clear();
    after_full_scan(folder, w, own, true, now);
  }
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
  if (thread_.running()) return {};
  return thread_.start(thread_name_, [this](std::stop_token stop) { run(std::move(stop)); });
}

void FolderScanner::remove(const fs::path& folder) {
  std::lock_guard lock(mutex_);
  folders_.erase(folder);
}

void FolderScanner::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const Clock::time_point next = pass();
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, stop, next, [&] { return woken_; });
    woken_ = false;
  }
}

FolderScanner::ScanDue FolderScanner::scan_due(const Watched& w, Clock::time_point now) const {
  // A file created or written since is scanned for every interval until it settles: the
  // next scan tells how it changed again, or that it closed.
  if (!w.unsettled.empty() || w.folder_stamps.empty() || !w.stamps_settled) return ScanDue::full;
  const bool moved = std::any_of(w.folder_stamps.begin(), w.folder_stamps.end(),
                                 [](const auto& f) { return scanned_folder_moved(f.first, f.second); });
  if (moved) return ScanDue::full;
  return now >= w.full_due ? ScanDue::files : ScanDue::none;
}

std::optional<std::vector<ChangeNotice>> FolderScanner::restat_files(Watched& w, Reach reach) {
  // No folder's stamp moved, so the names are as they were: each known file is looked at
  // again by its name, without listing a folder or making a new snapshot.
  struct Written {
    FolderSnapshot::value_type* file;
    FileStamp now;
  };
  std::vector<Written> written;
  FolderLooks looks;
  // False when the name is gone or taken by another file after all: a full scan tells
  // what became of it.
  auto look = [&](FolderSnapshot::value_type& file) {
    FileStamp now;
    if (!looks.stamp(file.first, now) || now.inode != file.second.inode || now.folder) return false;
    if (old_stamp_differs(file.second, now)) written.push_back({&file, now});
    return true;
  };
  if (reach == Reach::all) {
    for (auto& file : w.last) {
      if (!file.second.folder && !look(file)) return std::nullopt;
    }
  } else {
    for (auto* file : w.recent) {
      if (!look(*file)) return std::nullopt;
    }
    if (reach == Reach::old) {
      for (auto* file : w.old) {
        if (!look(*file)) return std::nullopt;
      }
    }
  }
  std::vector<ChangeNotice> out;
  for (const Written& f : written) {
    f.file->second = f.now;
    out.push_back(notice(ChangeKind::modify, f.file->first));
    w.unsettled.insert(f.file->first);
  }
  if (reach == Reach::all) {
    sort_by_age(w);
  } else if (reach == Reach::old) {
    // The files looked at sorted again: the written ones are recent now, the ones grown
    // old enough are left to the looks at every file.
    std::vector<FolderSnapshot::value_type*> looked = std::move(w.recent);
    looked.insert(looked.end(), w.old.begin(), w.old.end());
    w.recent.clear();
    w.old.clear();
    const std::int64_t old_from = written_ago(kScanOldFileAge);
    const std::int64_t oldest_from = written_ago(kScanOldestFileAge);
    for (auto* file : looked) {
      if (file->second.mtime_ns >= old_from) w.recent.push_back(file);
      else if (file->second.mtime_ns >= oldest_from) w.old.push_back(file);
    }
  }
  // A written file of a look at the recent ones alone is one of them already.
  return out;
}

void FolderScanner::sort_by_age(Watched& w) {
  w.recent.clear();
  w.old.clear();
  const std::int64_t old_from = written_ago(kScanOldFileAge);
  const std::int64_t oldest_from = written_ago(kScanOldestFileAge);
  for (auto& file : w.last) {
    if (file.second.folder) continue;
    if (file.second.mtime_ns >= old_from) w.recent.push_back(&file);
    else if (file.second.mtime_ns >= oldest_from) w.old.push_back(&file);
  }
  w.recent.shrink_to_fit();
  w.old.shrink_to_fit();
}

void FolderScanner::after_full_scan(const fs::path& folder, Watched& w, std::optional<FileStamp> own, bool changed,
                                   Clock::time_point now) const {
  w.folder_stamps.clear();
  // A folder that could not be looked at keeps no stamp: every pass scans it in full.
  if (own) w.folder_stamps.emplace_back(folder, *own);
  else w.full_due = now;
  for (const auto& [path, stamp] : w.last) {
    if (w.recursive && stamp.folder) w.folder_stamps.emplace_back(path, stamp);
  }
  w.folder_stamps.shrink_to_fit();
  // A folder's stamp moves in steps of the system's clock tick, so an entry made in the
  // same tick as the stamp that was taken leaves it as it was: until every stamp is older
  // than that, the folders are scanned in full.
  const std::int64_t fresh_from = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                      (std::chrono::system_clock::now() - kScanStampSettle).time_since_epoch())
                                      .count();
  w.stamps_settled = std::none_of(w.folder_stamps.begin(), w.folder_stamps.end(),
                                  [&](const auto& f) { return f.second.mtime_ns >= fresh_from; });
  w.pause = changed || !w.stamps_settled ? w.interval : std::min(longest_pause_, 2 * w.pause);
  if (!w.folder_stamps.empty()) w.full_due = now + w.pause;
  // A full scan stats every file, the old ones too.
  sort_by_age(w);
  w.old_due = now + old_pauses_.old;
  w.oldest_due = now + old_pauses_.oldest;
}

void FolderScanner::after_look(Watched& w, bool changed, Clock::time_point now) {
  // A change, or a file still to settle, keeps the looks one interval apart.
  const bool busy = changed || !w.unsettled.empty() || !w.stamps_settled;
  w.tick = busy ? w.interval : std::min(w.interval * kScanIntervalBackOff, 2 * w.tick);
  w.look_due = now + w.tick;
}

FolderScanner::Clock::time_point FolderScanner::pass() {
  std::vector<std::pair<fs::path, bool>> targets;
  std::vector<std::pair<fs::path, ChangeNotice>> notices;
  const Clock::time_point began = Clock::now();
  {
    std::lock_guard lock(mutex_);
    for (auto& [folder, w] : folders_) {
      // A folder due within a quarter of its tick is looked at with the one that woke the
      // thread: the folders fall into step, and the thread wakes once for them all rather
      // than once for each.
      if (began + w.tick / kScanLookEarly < w.look_due) continue;
      const ScanDue due = scan_due(w, began);
      if (due == ScanDue::none) {
        after_look(w, false, began);
        continue;
      }
      std::optional<std::vector<ChangeNotice>> written;
      const bool all = began >= w.oldest_due;
      const bool old = all || began >= w.old_due;
      if (due == ScanDue::files) written = restat_files(w, all ? Reach::all : old ? Reach::old : Reach::recent);
      if (!written) {
        targets.emplace_back(folder, w.recursive);
        continue;
      }
      const auto now = Clock::now();
      w.pause = written->empty() ? std::min(longest_pause_, 2 * w.pause) : w.interval;
      w.full_due = now + w.pause;
      if (old) w.old_due = now + old_pauses_.old;
      if (all) w.oldest_due = now + old_pauses_.oldest;
      after_look(w, !written->empty(), now);
      for (auto& n : *written) notices.emplace_back(folder, std::move(n));
    }
  }
  for (auto& [folder, n] : notices) deliver_(folder, std::move(n));
  bool large = false;
  for (const auto& [folder, recursive] : targets) {
    const bool present = is_folder(folder);
    const auto own = stamp_before_scan(folder);
    FolderSnapshot now = present ? scan_folder(folder, recursive) : FolderSnapshot{};
    large = large || now.size() >= kScanTrimFromEntries;
    std::vector<ChangeNotice> changes;
    {
      std::lock_guard lock(mutex_);
      auto it = folders_.find(folder);
      if (it == folders_.end()) continue;
      changes = compare_scans(it->second.last, now, it->second.unsettled);
      it->second.last = std::move(now);
      if (!present) {
        changes.push_back({ChangeKind::any, {}, "the watched folder is gone", WatchFault::lost, folder});
        folders_.erase(it);
      } else {
        const auto at = Clock::now();
        after_full_scan(folder, it->second, own, !changes.empty(), at);
        after_look(it->second, !changes.empty(), at);
      }
    }
    for (auto& n : changes) deliver_(folder, std::move(n));
  }
  // The snapshot just replaced was as large as the new one: given back, not kept idle.
  if (large) (void)::malloc_trim(0);
  std::lock_guard lock(mutex_);
  Clock::time_point next = Clock::now() + std::chrono::hours(1);
  for (const auto& [folder, w] : folders_) next = std::min(next, w.look_due);
  return next;
}

}  // namespace quillmoth::platform
