// Watching by periodic scans, for when the system gives no inotify instance or watch:
// snapshots of a folder by (size, mtime, inode) and the change notices between two.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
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

// The longest time between two looks at the known files of a folder whose tree stays
// unchanged: an append to a recent file (which leaves its folder's stamp alone) is seen
// within it.
inline constexpr std::chrono::milliseconds kFullScanLongestPause{10'000};
// Files not written for this long are looked at again less often: a history's old files
// are nearly never appended to.
inline constexpr std::chrono::minutes kScanOldFileAge{30};
// Files not written for this long: most of a long history. They keep their own list, so
// that a look at the newer ones never walks them; by default they are looked at as often
// as the old ones, so that no append to any file waits longer than a minute.
inline constexpr std::chrono::hours kScanOldestFileAge{24};

// The longest times between two looks at old files: an append to one is seen within it,
// and from then on it is a recent file again, followed every interval.
struct OldFilePauses {
  std::chrono::milliseconds old{60'000};       // files written kScanOldFileAge ago or earlier
  std::chrono::milliseconds oldest{60'000};    // files written kScanOldestFileAge ago or earlier
};
// The most a folder's interval grows to while nothing changes in it (its interval times this).
inline constexpr int kScanIntervalBackOff = 4;

// The scans of some folders on a thread of their own, each scan compared with the one
// before. Each folder has its interval; while nothing changes in it the time between its
// looks doubles, up to kScanIntervalBackOff intervals, and is back to one interval at the
// first change. A look may come a quarter of that time early, to go with another folder's:
// the folders fall into step and the thread wakes once for all of them. At each look a folder (and, for a recursive one, each folder below it)
// is looked at by its own stamp, which any entry created, removed or renamed in it
// moves; a moved stamp or a file still being written brings a full scan, which lists
// every folder and stats every entry. Appends move no folder's stamp: the known files
// are looked at again by name once a pause has passed, which starts at the interval and
// doubles with every such look (or full scan) that found nothing, up to `longest_pause`;
// files not written for kScanOldFileAge only every `old_pauses.old`, and those not
// written for kScanOldestFileAge every `old_pauses.oldest`. Each look goes through the
// files of its age alone, not through the whole snapshot. A quiet tree of thousands of
// day-old files costs a few stats a look and one stat a file every few minutes, and a
// file written in it is followed every interval again. A folder that disappears is
// reported lost (an error notice with `WatchFault::lost`) and is no longer scanned.
class FolderScanner {
 public:
  using Deliver = std::function<void(ChangeNotice)>;
  // The same, told which scanned folder (as given to add()) the notice comes from.
  using DeliverFrom = std::function<void(const std::filesystem::path& folder, ChangeNotice)>;
  // `deliver` gets the notices on the scan thread, one at a time. `interval`: the interval
  // of the folders added without one.
  FolderScanner(Deliver deliver, std::chrono::milliseconds interval, std::string thread_name,
                std::chrono::milliseconds longest_pause = kFullScanLongestPause, OldFilePauses old_pauses = {});
  FolderScanner(DeliverFrom deliver, std::chrono::milliseconds interval, std::string thread_name,
                std::chrono::milliseconds longest_pause = kFullScanLongestPause, OldFilePauses old_pauses = {});
  // Stops the thread; once it returns `deliver` is not called again.
  ~FolderScanner();

  // Scans `folder` now (what changes later is reported) and starts the thread if it is
  // not running. Fails with the system's reason when `folder` cannot be opened as one.
  // A folder scanned already keeps its snapshot (nothing of its changes is lost) and is
  // scanned anew only when it is now wanted recursive and was not; its interval becomes
  // the shorter of the two.
  Status add(const std::filesystem::path& folder, bool recursive,
             std::optional<std::chrono::milliseconds> interval = std::nullopt);
  // Scans `folder` no more.
  void remove(const std::filesystem::path& folder);

 private:
  using Clock = std::chrono::steady_clock;
  struct Watched {
    bool recursive = false;
    std::chrono::milliseconds interval{0};
    std::chrono::milliseconds tick{0};  // from one look to the next; backs off while quiet
    Clock::time_point look_due{};
    FolderSnapshot last;
    std::set<std::filesystem::path> unsettled;
    // The stamps of the folder and of every folder below it, as the last full scan found.
    std::vector<std::pair<std::filesystem::path, FileStamp>> folder_stamps;
    bool stamps_settled = false;  // every one older than a clock tick or two
    std::chrono::milliseconds pause{0};  // from one full scan to the next, the tree unchanged
    Clock::time_point full_due{};
    // The files of `last` by their age when they were last sorted: `recent` are looked at
    // every pause, `old` with them every old pause, and every file of `last` every oldest
    // pause. A file found written joins `recent`. Made anew with `last`.
    std::vector<FolderSnapshot::value_type*> recent;
    std::vector<FolderSnapshot::value_type*> old;
    Clock::time_point old_due{};     // when the old files are looked at again
    Clock::time_point oldest_due{};  // when every file is looked at again
  };
  // Which files a look at known files reaches.
  enum class Reach { recent, old, all };
  void run(std::stop_token stop);
  // One look at every folder whose look is due; gives the time of the next one due.
  Clock::time_point pass();
  // What `w`'s folder needs now (under the lock): nothing, its known files looked at
  // again, or a full scan.
  enum class ScanDue { none, files, full };
  ScanDue scan_due(const Watched& w, Clock::time_point now) const;
  // Its known files of `reach` looked at again by name: the notices of those written
  // (which then wait to settle), or none when one went or was replaced, which needs a
  // full scan.
  static std::optional<std::vector<ChangeNotice>> restat_files(Watched& w, Reach reach);
  // `w.recent` and `w.old` sorted anew from every file of `w.last`.
  static void sort_by_age(Watched& w);
  // After a full scan (`changed`: it gave notices): the folder stamps, with `own` taken
  // before it (none: the folder could not be looked at), and the next full scan's time.
  void after_full_scan(const std::filesystem::path& folder, Watched& w, std::optional<FileStamp> own, bool changed,
                       Clock::time_point now) const;
  // After a look at `w` (`changed`: it gave notices): when the next is due.
  static void after_look(Watched& w, bool changed, Clock::time_point now);

  DeliverFrom deliver_;
  const std::chrono::milliseconds interval_;
  const std::chrono::milliseconds longest_pause_;
  const OldFilePauses old_pauses_;
  const std::string thread_name_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool woken_ = false;  // a folder was added: the thread looks at its due times again
  std::map<std::filesystem::path, Watched> folders_;
  ServiceThread thread_;  // last: it ends before the members it reads go
};

}  // namespace quillmoth::platform
