// The inbox drain: event files dropped into the cache directory's "inbox" become task
// events, are applied to the one task store and announced to the front end; unusable
// files go to "inbox-failed". The watcher runs on its own thread until it is stopped.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tasks/collector_state.h"
#include "tasks/inbox_follow.h"
#include "tasks/inbox_notices.h"
#include "tasks/store_relink.h"
#include "base/task_source.h"
#include "ipc/event_sink.h"
#include "platform/directory_watcher.h"
#include "platform/known_folders.h"
#include "settings/settings_store.h"

namespace quillmoth {

// How long a "*.json.tmp" may stay in the inbox before it counts as left behind by a
// writer that was killed (agents end their hook processes with SIGKILL): the bridge
// gives its file the final name well within a millisecond of creating it. Past this age
// a file is still left while its writer holds its lock (claim_left_temp_file).
inline constexpr std::chrono::seconds kStaleInboxTempAge{5};
inline constexpr std::string_view kInboxThreadName = "quillmoth-inbox";
inline constexpr std::string_view kInboxWatchThreadName = "qm-watch-inbox";
// How often the inbox thread, between notices, takes up such files and tries again the
// files that found the store busy or the disk full (while there are any; with none it
// sleeps until the next notice).
inline constexpr std::chrono::seconds kInboxSweepInterval{2};
// The longest pause between two tries while the disk stays full.
inline constexpr std::chrono::minutes kInboxDiskFullMaxPause{2};
// How often the inbox thread looks whether each inbox folder is still the one it watches
// (a folder moved away, deleted or on a drive that was removed), and whether one it could
// not watch is there now, while a folder's coming or going could pass unnoticed (the
// folder above it is not under a live watch, or a folder went or came back just now).
inline constexpr std::chrono::seconds kInboxFolderCheckInterval{2};
// The same look while notices tell of every inbox folder coming and going.
inline constexpr std::chrono::seconds kInboxFolderRecheckInterval{30};

// The files whose apply found the store busy or the disk full; the inbox thread tries
// them again. A full disk is one episode, from the first file that met it to the next
// file applied: while it lasts, tries wait a pause that starts at `first_pause` and
// doubles with every failed try up to `max_pause`. Safe from any thread.
class DeferredInboxFiles {
 public:
  using Clock = std::chrono::steady_clock;
  explicit DeferredInboxFiles(std::chrono::milliseconds first_pause = kInboxSweepInterval,
                              std::chrono::milliseconds max_pause = kInboxDiskFullMaxPause);

  void add(const std::filesystem::path& path);
  bool empty() const;
  // Takes the deferred files out, in name order.
  std::vector<std::filesystem::path> take();

  // A file found the disk full at `now`: the pause starts (or doubles). True when this
  // begins an episode.
  bool disk_full(Clock::time_point now);
  // Whether a full disk's pause still runs at `now`: files then wait untried.
  bool pausing(Clock::time_point now) const;
  // A file was applied. True when this ends an episode.
  bool applied();

 private:
  mutable std::mutex mutex_;
  std::set<std::filesystem::path> paths_;
  const std::chrono::milliseconds first_pause_, max_pause_;
  bool disk_full_ = false;
  std::chrono::milliseconds pause_{0};
  Clock::time_point retry_at_{};
};

// The most events a drain or the inbox thread reads ahead of the store, and how long one
// transaction of them may hold the store lock before it commits: the front end's own
// reads wait for no more than that while a backlog drains.
inline constexpr std::size_t kInboxBatchFiles = 250;
inline constexpr std::chrono::milliseconds kInboxBatchLockTime{20};
// The live path sends the task list at most once a frame: the events of a burst that
// arrive within one frame of the last list go out together at its end.
inline constexpr std::chrono::milliseconds kTaskListFrame{16};
// The live path prunes the history at most this often; a drain prunes after every batch.
inline constexpr std::chrono::seconds kHistoryPruneInterval{60};

// When the inbox last pruned the history. Safe from any thread.
class HistoryPruneSchedule {
 public:
  using Clock = std::chrono::steady_clock;
  explicit HistoryPruneSchedule(Clock::duration interval = kHistoryPruneInterval) : interval_(interval) {}
  // Whether a prune is due at `now` (none ran yet, or the last one an interval ago);
  // when it is, it counts as run at `now`.
  bool take_due(Clock::time_point now);
  // A prune ran at `now` (one that was not asked whether it was due).
  void ran(Clock::time_point now);

 private:
  mutable std::mutex mutex_;
  const Clock::duration interval_;
  std::optional<Clock::time_point> last_;
};

// What the inbox works with; the references outlive every call and the watcher.
struct InboxContext {
  const platform::KnownFolders& folders;  // the application folder
  // Holds "inbox" and "inbox-failed"; when it is not the application folder, the
  // application folder's inbox is read as well (inbox_folders), as the bridge writes there
  // when it cannot write here.
  std::filesystem::path cache_dir;
  SettingsState& settings;                // adapter switches and retention days
  std::shared_ptr<CollectorState> store;  // null: no store registered, files wait
  EventSink& events;                      // where the task list is broadcast
  // Shared by the copies of one context, so a drain and the watcher's sweeps agree.
  std::shared_ptr<DeferredInboxFiles> deferred = std::make_shared<DeferredInboxFiles>();
  std::shared_ptr<HistoryPruneSchedule> prunes = std::make_shared<HistoryPruneSchedule>();
  // The inbox thread's looks at the store's file (see store_relink.h).
  std::shared_ptr<StoreRelinker> store_relinker = std::make_shared<StoreRelinker>();
  // The inboxes of cache directories the settings named after the start, which the
  // bridge writes into (inbox_follow.h).
  std::shared_ptr<FollowedInboxes> followed = std::make_shared<FollowedInboxes>();
  // What the user is told while the inbox runs (a folder gone, a full disk).
  std::shared_ptr<InboxNotices> notices = std::make_shared<InboxNotices>();
  // The title Cursor itself shows for a conversation, which its hooks do not send as the
  // user last set it; none (or no lookup) keeps the hook's title. Handed in by whoever
  // knows where Cursor keeps its state, so the inbox stays below the monitors.
  std::function<std::optional<std::string>(const std::string& task_id)> cursor_title;
  // How often the folders are looked at while a folder's coming or going could pass
  // unnoticed, and while notices tell of it.
  std::chrono::milliseconds folder_check = kInboxFolderCheckInterval;
  std::chrono::milliseconds folder_recheck = kInboxFolderRecheckInterval;
};

// The inbox folders `inbox` reads: the cache directory's, then the application folder's
// when that is another folder, then the followed ones (inbox_follow.h).
std::vector<std::filesystem::path> inbox_folders(const InboxContext& inbox);

// The inbox thread's look at the store's file (StoreRelinker): a store whose file went
// away while open is opened again at its path, or in the application folder when the
// folder there is refused; either is logged and told through the notices, the refusal
// also to the settings window (tell_relinked). A look that cannot place it yet logs it
// and leaves the open store in use.
void keep_store_at_its_path(const InboxContext& inbox);

// The watch on the inbox folder and the thread "quillmoth-inbox" that processes the
// noticed files. Destroying it stops it.
class InboxWatcher {
 public:
  explicit InboxWatcher(InboxContext context);
  ~InboxWatcher();
  InboxWatcher(const InboxWatcher&) = delete;
  InboxWatcher& operator=(const InboxWatcher&) = delete;

  const InboxContext& context() const { return context_; }

  // Ends the watch, lets the notices already queued be processed and joins the thread.
  // Safe when never started; once it returns no file is touched any more.
  void stop();

  // The settings may name another cache directory now: the inbox thread looks at once
  // which inbox the bridge writes into, watches and drains it when it is new, and keeps
  // reading the one named before until it is empty. Safe from any thread, before the
  // start and after the stop (then nothing happens).
  void follow_settings();

 private:
  friend Status start_inbox_watcher(InboxWatcher& inbox, platform::DirectoryWatcherFactory& watchers);
  struct Running;

  InboxContext context_;
  std::mutex running_mutex_;  // over running_ between stop and follow_settings
  std::unique_ptr<Running> running_;
};

// Creates the application folders (and the application folder's inbox), starts watching
// every inbox folder (inbox_folders, not recursively) with a watcher from `watchers`, and
// starts the thread "quillmoth-inbox", which first drains the files already waiting and
// then processes every file later added or renamed into them and, every
// kInboxSweepInterval while a temporary or deferred file waits (and once after every
// notice), runs sweep_inbox. At once when a watched folder, or one above it, is made,
// removed or moved, and every context.folder_check (folder_recheck while notices can be
// trusted to tell of them, InboxFolderWatch::notices_suffice), it looks whether each folder is still the
// one it watches (InboxFolderWatch): one gone is told to the user through the notices,
// and a folder back at its path is watched and drained. At each such look, at the start
// and when follow_settings asks, it looks which inbox the settings name (inbox_follow.h):
// one that is new is watched and drained. The files of the notices that queued
// up meanwhile are applied together (as in a drain, up to kInboxBatchFiles), the history
// is pruned at most once per kHistoryPruneInterval, and the task list goes out at most
// once per kTaskListFrame: right away after a quiet frame, else at the frame's end (and
// before the thread ends). Returns once the watch is in place, before the drain: a
// backlog of thousands of files never holds up the caller (the window comes up while it
// drains).
// Watching starts before the drain, so no file that arrives in between is missed. Fails
// with the error's text (the application folder's inbox not being watchable is no
// failure: it is tried again at every check); call once per watcher.
Status start_inbox_watcher(InboxWatcher& inbox, platform::DirectoryWatcherFactory& watchers);

// How many written files a drain applies between two broadcasts of the task list (also
// sent when half a second has passed since the last): a backlog is shown as it goes, not
// announced once per file.
inline constexpr std::size_t kDrainBroadcastEvery = 500;
// A drain of at least this many files gives the memory it used back to the system.
inline constexpr std::size_t kDrainTrimAfter = 1000;

// Processes the event files now in each inbox folder (inbox_folders), folder by folder,
// in name order, after taking up the
// temporary files older than kStaleInboxTempAge (adopt_inbox_temp_file): they are read
// kInboxBatchFiles at a time, outside the store lock, and their events applied in as few
// transactions as store_inbox_events allows (each file still meets its own outcome, as
// process_inbox_file tells), the history pruned after each batch. The task list is sent
// after every kDrainBroadcastEvery written files and at the end. Once one file finds the
// store busy or the disk full, the rest are deferred without being tried. A stop request
// ends it between two transactions; the rest wait in the inbox.
void drain_inbox(const InboxContext& inbox, std::stop_token stop = {});
// The same for the one inbox folder `folder`.
void drain_inbox_folder(const InboxContext& inbox, const std::filesystem::path& folder, std::stop_token stop = {});

// One timer pass of the inbox thread: takes up the stale temporary files and tries the
// deferred files again, in name order (again deferring the rest after a busy one).
void sweep_inbox(const InboxContext& inbox);

// The "*.json.tmp" entries of `inbox` last modified at least `min_age` ago, in name
// order; none when the folder cannot be listed.
std::vector<std::filesystem::path> collect_stale_inbox_temp_files(const std::filesystem::path& inbox,
                                                                  std::chrono::seconds min_age);

// What became of one file.
enum class InboxFileResult {
  handled,     // done with, or left for a later change (see process_inbox_file)
  store_busy,  // kept in the inbox and deferred: another connection held the store
  disk_full,   // kept in the inbox and deferred: the disk was full (or its pause runs)
};

// One file: ignored unless "*.json"; gone → nothing; unreadable or empty → stays;
// not JSON, refused, or a store error → moved to "inbox-failed"; adapter off → deleted;
// otherwise applied in a transaction of its own, deleted, the history pruned (when the
// last prune was kHistoryPruneInterval ago), and the task list broadcast when a task was
// written. A file over the bridge's payload bound (kMaxHookPayloadBytes) is
// moved to "inbox-failed" unread. Without a registered store the file stays. A store
// that is busy or locked (an error of kind busy) is no reason to set the event aside:
// the file stays, is deferred for the inbox thread's next sweep, and store_busy is given.
// Nor is a full disk (kind no_space): the file stays and is deferred, the
// retries back off (DeferredInboxFiles), one log line tells of the episode ("disk full;
// inbox files kept for retry") and one of its end, the notices tell the user of it while
// it lasts, and disk_full is given. A FIFO, a link or another entry that is no regular
// file (a folder apart) is set aside unread, with the reason "not a regular file".
InboxFileResult process_inbox_file(const InboxContext& inbox, const std::filesystem::path& path);

// Takes over a "<name>.json.tmp" that a killed writer left (one whose writer still holds
// its lock, claim_left_temp_file, stays as it is): a complete JSON document is
// renamed to "<name>.json" and processed as an event file; anything else (empty, cut
// short) is moved to "inbox-failed" with the reason "incomplete event file", and one
// that cannot be read with "unreadable temporary file: <reason>". A file that is gone
// already is nothing.
InboxFileResult adopt_inbox_temp_file(const InboxContext& inbox, const std::filesystem::path& temp);

// Moves a file into "inbox-failed" of the cache directory under its own name (replacing
// one of that name), copying and deleting a regular file when a move is impossible.
// `cache_dir` is the one whose inbox holds the file (inbox_home_of).
void isolate_inbox_file(const std::filesystem::path& cache_dir, const std::filesystem::path& path,
                        std::string_view reason);

// Whether the adapter switch of `source` is on; unknown always is.
bool adapter_enabled(SettingsState& settings, TaskSource source);


}  // namespace quillmoth
