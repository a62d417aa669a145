// Watching by periodic scans, for when the system gives no inotify instance or watch:
// snapshots of a folder by (size, mtime, inode) and the change notices between two.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/change_notice.h"
#include "base/service_thread.h"
#include "base/util/result.h"

namespace quillmoth::platform {

struct FileStamp {
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = 0;
  ino_t inode = 0;
  bool folder = false;

  bool operator==(const FileStamp&) const = default;
};

// Every name in `folder` (and below it when `recursive`; symbolic links are entries, not
// followed), without the folder itself. Names that vanish or cannot be read meanwhile
// are left out.
using FolderSnapshot = std::map<std::filesystem::path, FileStamp>;
FolderSnapshot scan_folder(const std::filesystem::path& folder, bool recursive);

// The notices that take `before` to `after`, in this order: renames (`rename_from` then
// `rename_to`, matched by inode), `create`, `modify`, `remove`, then `close_write` for the
// files in `unsettled` that did not change this time. `unsettled` is updated: the files
// created, renamed or written this time, waiting for one unchanged scan.
std::vector<ChangeNotice> compare_scans(const FolderSnapshot& before, const FolderSnapshot& after,
                                        std::set<std::filesystem::path>& unsettled);

// The longest time between two full scans of a folder whose tree stays unchanged: an
// append to a file (which leaves its folder's stamp alone) is seen within it.
inline constexpr std::chrono::milliseconds kFullScanLongestPause{10'000};

// The scans of some folders on a thread of their own, each scan compared with the one
// before. Every interval each folder (and, for a recursive one, each folder below it)
// is looked at by its own stamp, which any entry created, removed or renamed in it
// moves; a moved stamp or a file still being written brings a full scan, which lists
// every folder and stats every entry. Appends move no folder's stamp: every known file is
// looked at again by name once a pause has passed, which starts at the interval and
// doubles with every such look (or full scan) that found nothing, up to `longest_pause`.
// A quiet tree of thousands of files costs a few stats an interval and one stat a file
// per pause, and a file written in it is followed every interval again. A folder that disappears is reported lost (an error notice with
// `WatchFault::lost`) and is no longer scanned.
class FolderScanner {
 public:
  using Deliver = std::function<void(ChangeNotice)>;
  // `deliver` gets the notices on the scan thread, one at a time.
  FolderScanner(Deliver deliver, std::chrono::milliseconds interval, std::string thread_name,
                std::chrono::milliseconds longest_pause = kFullScanLongestPause);
  // Stops the thread; once it returns `deliver` is not called again.
  ~FolderScanner();

  // Scans `folder` now (what changes later is reported) and starts the thread if it is
  // not running. Fails with the system's reason when `folder` cannot be opened as one.
  Status add(const std::filesystem::path& folder, bool recursive);

 private:
  using Clock = std::chrono::steady_clock;
  struct Watched {
    bool recursive = false;
    FolderSnapshot last;
    std::set<std::filesystem::path> unsettled;
    // The stamps of the folder and of every folder below it, as the last full scan found.
    std::vector<std::pair<std::filesystem::path, FileStamp>> folder_stamps;
    bool stamps_settled = false;  // every one older than a clock tick or two
    std::chrono::milliseconds pause{0};  // from one full scan to the next, the tree unchanged
    Clock::time_point full_due{};
  };
  void pass();
  // What `w`'s folder needs now (under the lock): nothing, its known files looked at
  // again, or a full scan.
  enum class ScanDue { none, files, full };
  ScanDue scan_due(const Watched& w, Clock::time_point now) const;
  // Its known files looked at again by name: the notices of those written (which then
  // wait to settle), or none when one went or was replaced, which needs a full scan.
  std::optional<std::vector<ChangeNotice>> restat_files(Watched& w);
  // After a full scan (`changed`: it gave notices): the folder stamps, with `own` taken
  // before it (none: the folder could not be looked at), and the next full scan's time.
  void after_full_scan(const std::filesystem::path& folder, Watched& w, std::optional<FileStamp> own, bool changed,
                       Clock::time_point now) const;

  Deliver deliver_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds longest_pause_;
  const std::string thread_name_;
  std::mutex mutex_;
  std::map<std::filesystem::path, Watched> folders_;
  ServiceThread thread_;  // last: it ends before the members it reads go
};

}  // namespace quillmoth::platform
