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
#include <set>
#include <string>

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

// The scans of some folders on a thread of their own, every interval, each scan compared
// with the one before. A folder that disappears is reported lost (an error notice with
// `WatchFault::lost`) and is no longer scanned.
class FolderScanner {
 public:
  using Deliver = std::function<void(ChangeNotice)>;
  // `deliver` gets the notices on the scan thread, one at a time.
  FolderScanner(Deliver deliver, std::chrono::milliseconds interval, std::string thread_name);
  // Stops the thread; once it returns `deliver` is not called again.
  ~FolderScanner();

  // Scans `folder` now (what changes later is reported) and starts the thread if it is
  // not running. Fails with the system's reason when `folder` cannot be opened as one.
  Status add(const std::filesystem::path& folder, bool recursive);

 private:
  struct Watched {
    bool recursive = false;
    FolderSnapshot last;
    std::set<std::filesystem::path> unsettled;
  };
  void pass();

  Deliver deliver_;
  const std::chrono::milliseconds interval_;
  const std::string thread_name_;
  std::mutex mutex_;
  std::map<std::filesystem::path, Watched> folders_;
  ServiceThread thread_;  // last: it ends before the members it reads go
};

}  // namespace quillmoth::platform
