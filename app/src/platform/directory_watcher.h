// Change notices for folders, recursive or not, delivered to a callback one at a time.
// Linux uses one inotify instance for the whole app, or periodic scans where none is had.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/change_notice.h"
#include "base/util/result.h"

namespace quillmoth::platform {

// The notices are plain records of the base (base/change_notice.h), which queues them too.
using quillmoth::ChangeCallback;
using quillmoth::ChangeKind;
using quillmoth::ChangeNotice;
using quillmoth::WatchFault;

// How the Linux backend works, which owners can rely on:
// - Every watcher of a factory shares one inotify instance and one reader thread
//   (kWatchReaderThreadName). Two watchers of the same folder share its one system watch: both get
//   its notices, and the end of one leaves the other's watch in place.
// - A watcher's callbacks come one at a time and in order, on the reader thread (or on
//   its own scan thread, below), never after its destructor has returned.
// - Error notices carry a `fault`:
//   `overflow`: the system dropped notices (every watcher gets it): rescan.
//   `lost`: the folder given to watch() (`folder`) was deleted or moved away; its
//     watch is gone for good and nothing more comes for it. A sub-folder of a recursive
//     watch going away is an ordinary `remove` (or `rename_from`), not a loss.
//   `polling`: a live watch had to turn into scans (a new sub-folder found the system's
//     watch limit reached); notices may have been missed in between: rescan.
//   `failed`: the reader broke down; nothing more comes for any folder.
// - Scans instead of notices: when no inotify instance can be had (the user's instances
//   are taken) or the system's watch limit is reached, a watch scans its folder every
//   poll interval (kDefaultPollInterval where the caller gives none), and reports what
//   changed between two scans by (size, mtime, inode): `create`, `modify`, `remove`,
//   `rename_from` + `rename_to` (same inode, new name), and `close_write` once a created
//   or written file stayed unchanged for one interval (a scan cannot see the writer close
//   it). Every watcher of a factory that watches the same folder shares its one scan, at
//   the shortest interval any of them asked for, and every scan runs on the factory's one
//   scan thread (kWatchScanThreadName): a callback should be quick, as it holds up the
//   other watchers' notices. While nothing changes in a folder the time between its looks
//   grows up to four intervals, and is one interval again at the first change. A watch
//   that starts out scanning sends no notice for it: is_live() tells, and the factory's
//   fallback() says why. Notices come up to four intervals (and one more for
//   `close_write`) late; an append to a file not written for half an hour, which changes
//   no folder, up to a minute late, and to one not written for a day up to five minutes.
class DirectoryWatcher {
 public:
  // Stops watching; once it returns the callback is never called again.
  virtual ~DirectoryWatcher() = default;
  // Starts watching a folder. Recursive watches also cover folders created later
  // (their existing files are reported as `create`). Fails with the system's reason
  // (a missing folder, no access); the system running out of watches is no failure:
  // the folder is scanned instead.
  virtual Status watch(const std::filesystem::path& folder, bool recursive) = 0;
  // The same for a folder whose entries alone matter (a file or folder created, removed or
  // renamed in it, or the folder itself going): writes to its files are not reported, so
  // a folder that also holds busy files (a database and its log) costs nothing while they
  // are written. A watcher that scans, or shares the folder with another that wants its
  // writes, may report them all the same.
  virtual Status watch_entries(const std::filesystem::path& folder) { return watch(folder, false); }
  // Whether `folder` (as given to watch()) has a live, event-driven watch: false while it
  // is scanned periodically, after its watch was lost, and for a folder never watched.
  // An owner that trusts notices instead of scanning should scan such a folder itself.
  virtual bool is_live(const std::filesystem::path& folder) const = 0;
};

// The name of the reader thread that every live watch's notices come on.
inline constexpr std::string_view kWatchReaderThreadName = "qm-watch";
// The name of the thread that scans the folders without a live watch, for every watcher.
inline constexpr std::string_view kWatchScanThreadName = "qm-watch-scan";

// The scan interval of a watcher whose caller gave none (zero).
inline constexpr std::chrono::milliseconds kDefaultPollInterval{1000};

class DirectoryWatcherFactory {
 public:
  virtual ~DirectoryWatcherFactory() = default;
  // Makes a watcher that delivers to `callback`. A lack of system resources never fails
  // it (the watcher scans instead). The interval matters only to watches that scan;
  // `thread_name` names the watcher's own thread where a backend gives it one (the
  // system keeps 15 bytes) and should tell the watcher's owner apart from every other
  // thread's.
  virtual Result<std::unique_ptr<DirectoryWatcher>> create(ChangeCallback callback,
                                                           std::chrono::milliseconds poll_interval,
                                                           std::string_view thread_name) = 0;
  // Why file watching fell back to periodic scans (the system's reason), once any watch of
  // this factory did; none while every watch is live. The first fallback is logged once.
  virtual std::optional<std::string> fallback() const { return std::nullopt; }
};

// The real factory of this platform; the run sequence makes one and hands it down.
std::shared_ptr<DirectoryWatcherFactory> make_system_directory_watchers();

}  // namespace quillmoth::platform
