// The event inbox: event files dropped into the cache directory's "inbox" become task
// events, are applied to the one task store and announced to the front end; unusable
// files go to "inbox-failed". Also the broadcast every store-changing subsystem uses.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <set>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tasks/task_source.h"
#include "ipc/event_sink.h"
#include "platform/directory_watcher.h"
#include "store/task_store.h"
#include "settings/settings_store.h"

namespace quillmoth {

// The one task store of the application behind the store lock. Every user (inbox,
// commands, monitors, collectors) takes the lock around each store operation.
class CollectorState {
 public:
  explicit CollectorState(TaskStore store) : store_(std::move(store)) {}

  // Runs `fn` with the locked store and gives what it gives.
  template <class F>
  decltype(auto) with_store(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(store_);
  }

 private:
  std::mutex mutex_;
  TaskStore store_;
};

// What the collector needs of the application: the front-end events, the settings
// record, the registered store and the inbox watcher, which lives as long as this.
class CollectorApp {
 public:
  CollectorApp(EventSink& events, SettingsState& settings);
  // Stops the inbox thread (tests; the application keeps it for its whole life).
  ~CollectorApp();
  CollectorApp(const CollectorApp&) = delete;
  CollectorApp& operator=(const CollectorApp&) = delete;

  EventSink& events() { return events_; }
  SettingsState& settings() { return settings_; }

  // Registers the store the set-up step opened. Before this the store is absent.
  void register_store(TaskStore store);
  std::shared_ptr<CollectorState> collector() const;

  // Files whose apply found the store busy; the inbox thread tries them again.
  void defer_inbox_file(const std::filesystem::path& path);
  // Takes the deferred files out, in name order.
  std::vector<std::filesystem::path> take_deferred_inbox_files();

 private:
  friend Status start_inbox_watcher(CollectorApp& app);
  struct Inbox;

  EventSink& events_;
  SettingsState& settings_;
  mutable std::mutex mutex_;
  std::shared_ptr<CollectorState> collector_;
  std::set<std::filesystem::path> deferred_;
  std::unique_ptr<Inbox> inbox_;
};

// How long a "*.json.tmp" may stay in the inbox before it counts as left behind by a
// writer that was killed (agents end their hook processes with SIGKILL): the bridge
// gives its file the final name well within a millisecond of creating it.
inline constexpr std::chrono::seconds kStaleInboxTempAge{5};
// How often the inbox thread, between notices, takes up such files and tries again the
// files that found the store busy.
inline constexpr std::chrono::seconds kInboxSweepInterval{2};

// Creates the application folders, starts watching the inbox folder of the current
// cache directory (not recursively), processes the files already waiting, and starts the
// thread "quillmoth-inbox" that processes every file later added or renamed into it and,
// every kInboxSweepInterval, runs sweep_inbox. Watching starts before the drain, so no
// file that arrives in between is missed. Fails with the error's text; call once.
Status start_inbox_watcher(CollectorApp& app);

// Processes the event files now in the inbox, in name order, after taking up the
// temporary files older than kStaleInboxTempAge (adopt_inbox_temp_file). Once one file
// finds the store busy, the rest are deferred without being tried.
void drain_inbox(CollectorApp& app);

// One timer pass of the inbox thread: takes up the stale temporary files and tries the
// deferred files again, in name order (again deferring the rest after a busy one).
void sweep_inbox(CollectorApp& app);

// The entries of `inbox` whose extension is exactly "json"; an error when the folder
// cannot be listed. Entries that cannot be read are skipped and the listing goes on.
Result<std::vector<std::filesystem::path>> collect_inbox_entries(const std::filesystem::path& inbox);

// The "*.json.tmp" entries of `inbox` last modified at least `min_age` ago, in name
// order; none when the folder cannot be listed.
std::vector<std::filesystem::path> collect_stale_inbox_temp_files(const std::filesystem::path& inbox,
                                                                  std::chrono::seconds min_age);

// What became of one file.
enum class InboxFileResult {
  handled,     // done with, or left for a later change (see process_inbox_file)
  store_busy,  // kept in the inbox and deferred: another connection held the store
};

// One file: ignored unless "*.json"; gone → nothing; unreadable or empty → stays;
// not JSON, refused, or a store error → moved to "inbox-failed"; adapter off → deleted;
// otherwise applied, deleted, the history pruned, and the task list broadcast when a
// task was written. Without a registered store the file stays. A store that is busy or
// locked (sqlite::is_busy_error) is no reason to set the event aside: the file stays,
// is deferred for the inbox thread's next sweep, and store_busy is given.
InboxFileResult process_inbox_file(CollectorApp& app, const std::filesystem::path& path);

// Takes over a "<name>.json.tmp" that a killed writer left: a complete JSON document is
// renamed to "<name>.json" and processed as an event file; anything else (empty, cut
// short) is moved to "inbox-failed" with the reason "incomplete event file", and one
// that cannot be read with "unreadable temporary file: <reason>". A file that is gone
// already is nothing.
InboxFileResult adopt_inbox_temp_file(CollectorApp& app, const std::filesystem::path& temp);

// Moves a file into "inbox-failed" of the current cache directory under its own name
// (replacing one of that name), copying and deleting when a move is impossible.
void isolate_inbox_file(const std::filesystem::path& path, std::string_view reason);

// Whether the adapter switch of `source` is on; unknown always is.
bool adapter_enabled(CollectorApp& app, TaskSource source);

// Reads the 50 newest tasks under the store lock and, after releasing it, sends
// "tasks-updated" with them and then "surface-updated" with the derived surface state.
// Nothing without a registered store; a read failure logs "list tasks failed" and sends
// nothing. Callers must not hold the store lock.
void broadcast_task_list(CollectorApp& app);

}  // namespace quillmoth
