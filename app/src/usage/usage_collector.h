// The token-usage collector: keeps the usage store current with the Codex rollouts and
// the Grok CLI log, from change notices and a full scan every 15 seconds, on its own thread
// (which sleeps while none of the log folders exists, until one appears).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/event_sink.h"
#include "platform/directory_watcher.h"
#include "platform/known_folders.h"
#include "store/task_store.h"
#include "usage/usage_file_shelf.h"
#include "usage/usage_log_parser.h"
#include "usage/usage_status.h"
#include "base/util/result.h"

namespace quillmoth {

// The Codex home of the monitors (codex_home_dir, seams/codex_home.h).
std::optional<std::filesystem::path> usage_codex_home_dir(const platform::KnownFolders& folders);
// "GROK_HOME" when set, else ".grok" in the profile folder.
std::optional<std::filesystem::path> grok_home_dir(const platform::KnownFolders& folders);

// Runs `fn` with the application's store under the store lock; false when the
// application has no store registered.
using StoreRunner = std::function<bool(const std::function<void(TaskStore&)>& fn)>;

inline constexpr std::chrono::seconds kUsageScanInterval{15};

// What the collector needs of the application.
struct UsageCollectorContext {
  StoreRunner with_store;
  // Whether another user waits for the store lock (none: never): a long ingest commits
  // what it has and lets that user in first.
  std::function<bool()> store_wanted;
  UsageStatus* status = nullptr;  // may be null (not registered)
  EventSink* events = nullptr;    // may be null
  std::optional<std::filesystem::path> codex_home;
  std::optional<std::filesystem::path> grok_home;
  // The time between full scans while a log folder exists.
  std::chrono::milliseconds scan_interval = kUsageScanInterval;
  // Whether the collector is being stopped (none: never). An ingest then ends with the
  // group it is writing: what is left is read again at the next start, as every file is,
  // and a quit or a failed start does not wait for a whole history's first collection.
  std::function<bool()> stopping;
};

// Appends every rollout file under `folder` (any depth) modified no more than 62 days
// before `now` (or later than now).
void collect_recent_rollout_files(const std::filesystem::path& folder, std::vector<std::filesystem::path>& out,
                                  std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

class RolloutFolderMemory;

class UsageCollector {
 public:
  explicit UsageCollector(UsageCollectorContext context);
  ~UsageCollector();

  // Reads, stores and announces one file. True when it needed nothing or was stored in
  // full; false when reading or storing failed (its old cursor is kept).
  bool ingest_usage_log_file(const std::filesystem::path& path);

  // The same for many files. Files read from their start (all of them after a start of
  // the application) are parsed ahead on a few threads; this thread alone writes them and
  // keeps their cursors. They are written in the order of the sessions their names end
  // with (compressed files last), so that the records reach the store's indexes on ids in
  // their order, and stored in groups of up to kUsageFilesPerCommit files or
  // kUsageRecordsPerCommit records, each written into an open transaction as it comes
  // and committed once (UsageFilesWriter); a group ends early, committed, whenever another
  // user waits for the store, so that nobody waits longer than one file's write. A file's
  // records and checkpoint land together or not at all; a file unchanged since it was
  // last read (its stamp) costs one look at its metadata and no store query. The files of
  // a long ingest are kept bare on the shelf (UsageFileShelf): one that changes later is
  // read again from its start. "usage-updated" goes out at most every two seconds while
  // files change the store, and at the end. Gives per path what ingest_usage_log_file
  // gives.
  std::vector<bool> ingest_usage_log_files(const std::vector<std::filesystem::path>& paths);

  // One scan of both sources, with the status updates of a scan; the files are ingested
  // with ingest_usage_log_files. The first, and every one while the watches are not all
  // live or after notices were lost, lists every folder and looks at every rollout file,
  // ingesting the recent ones whose stamp changed since the last look (all of them at the
  // first). The others rely on the notices: they list again only the folders whose own
  // stamp changed and look only at the files new there. Both try again the files whose
  // last reading or writing failed; the Grok log is looked at every time.
  void scan_usage_logs();

  // A change notice: create/modify/any notices of usage log files are ingested. An
  // error notice (notices lost, a watch gone) makes the next scan a full one.
  void on_notice(const platform::ChangeNotice& notice);

  // Whether every log folder that exists is under a live watch (set by the service
  // before each scan; false, every scan full, until it says so).
  void set_watches_live(bool live) { watches_live_ = live; }

  const UsageCollectorContext& context() const { return ctx_; }

 private:
  // ingest_usage_log_files over paths as the system spells them; `known`: empty, or per
  // path the stamp a scan's look at it just found.
  std::vector<bool> ingest(const std::vector<std::string>& paths, const std::vector<std::optional<FileStamp>>& known);
  // After a long ingest, once its lists are gone: the freed memory back to the system.
  void give_back_passing_memory();

  UsageCollectorContext ctx_;
  std::mutex cursors_mutex_;  // "usage cursors"
  UsageFileShelf files_;
  std::unique_ptr<RolloutFolderMemory> folders_;
  std::set<std::string> retry_;  // files whose last reading or writing failed
  bool watches_live_ = false;
  bool notices_lost_ = false;
  bool scanned_in_full_ = false;
  bool trim_due_ = false;  // a long ingest ran since the memory was last given back
};

inline constexpr std::string_view kUsageThreadName = "quillmoth-usage";
inline constexpr std::string_view kUsageWatchThreadName = "qm-watch-usage";

// The log folders the service watches (recursively, once each exists): the Codex
// "sessions" and "archived_sessions" folders and the Grok CLI "logs" folder.
std::vector<std::filesystem::path> usage_log_folders(const UsageCollectorContext& context);

// The running collector "quillmoth-usage-collector" (named "quillmoth-usage" for the
// system): a scan at once, notices as they come, a scan again whenever 15 seconds have
// passed, until stopped. While no log folder exists it watches the nearest existing
// folder above each instead and sleeps without timed scans; a log folder's appearance
// brings its watch and a scan at once. Its watcher and thread are ended by stop() or by
// destruction.
class UsageCollectorService {
 public:
  UsageCollectorService();
  ~UsageCollectorService();
  UsageCollectorService(const UsageCollectorService&) = delete;
  UsageCollectorService& operator=(const UsageCollectorService&) = delete;

  // Sets up the recursive watches and starts the thread. `context`'s status and events
  // must outlive the next stop(). Fails with the watcher's or the thread's error text, or
  // when it is already running.
  Status start(UsageCollectorContext context, platform::DirectoryWatcherFactory& watchers);

  // Ends the watcher, then the wait for the next notice at once (a scan under way is
  // finished first) and joins the thread. Safe when never started, and when called twice.
  void stop();

 private:
  struct Running;
  std::unique_ptr<Running> running_;
};

}  // namespace quillmoth
