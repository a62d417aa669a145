// The Codex command-line monitor: finds the Codex home and its state database, watches
// the rollout folders, replays the recent user threads once at start, and turns each
// appended rollout line of a known class into a task of source codex.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "base/notice_queue.h"
#include "base/service_thread.h"
#include "monitors/codex/codex_rollout.h"
#include "platform/directory_watcher.h"
#include "platform/known_folders.h"
#include "seams/codex_home.h"
#include "store/sqlite.h"
#include "tasks/tasks.h"
#include "base/util/result.h"

namespace quillmoth::monitors {

// The monitor thread's name (at most the 15 bytes the system keeps, unlike any other).
inline constexpr std::string_view kCodexMonitorThreadName = "qm-codex-roll";
inline constexpr std::string_view kCodexWatchThreadName = "qm-watch-codex";
inline constexpr std::string_view kCodexMonitorLogTarget = "codex_monitor";
// How long a read of the state database waits for a writer's lock.
inline constexpr int kCodexStateDbBusyTimeoutMs = 5000;

// The N of a file name "state_<N>.sqlite": an unsigned 32-bit decimal with an optional
// leading "+"; none for any other name.
std::optional<std::uint32_t> parse_state_db_name(std::string_view file_name);

struct CodexStateDb {
  std::uint32_t number = 0;
  std::filesystem::path path;
};

// The state database with the largest N in the home folder (of equal numbers, the one
// listed last); none when the folder cannot be listed or holds none. Unreadable entries
// are skipped.
std::optional<CodexStateDb> find_codex_state_db(const std::filesystem::path& codex_home);

// Opens the database read-only, without SQLite's mutex, waiting up to 5000 ms for a
// lock; the error is SQLite's message. Nothing is ever written through it.
Result<sqlite::Db> open_codex_state_db(const std::filesystem::path& path);

// What the monitor needs of the application.
struct CodexMonitorServices {
  // The Codex adapter switch, read under the settings lock; false without settings.
  std::function<bool()> codex_switch_on;
  // Applies one event under the store lock; none when no store is registered.
  std::function<std::optional<ApplyOutcome>(const TaskEvent&)> apply_event;
  // Applies the events of one pass in order under the store lock, in one transaction
  // (apply_task_events_together); none when no store is registered. When unset, each
  // event goes through apply_event; so does a pass of one event when apply_event is set.
  std::function<std::optional<std::vector<ApplyOutcome>>(const std::vector<TaskEvent>&)> apply_events;
  // Sends the task list to the front end; called with no lock held.
  std::function<void()> broadcast_task_list;
};

// Applies one rollout event of a thread: dropped while the Codex switch is off or
// without a store; a changed task is broadcast; a store failure logs the warning "Codex
// monitor event failed" with event_id and error.
void apply_codex_monitor_event(const CodexMonitorServices& services, const CodexThread& thread,
                               const RolloutEvent& event);

// The same for the events of one pass, in order: the switch read once, one store
// transaction (apply_events when set), each failure logged alone, and one broadcast
// when any task changed.
void apply_codex_monitor_events(const CodexMonitorServices& services,
                                const std::vector<std::pair<CodexThread, RolloutEvent>>& events);

// The events a bootstrap replays of one rollout, in file order: the last start, and
// after it the last progress and the last end. Nothing when no start was read.
std::vector<RolloutEvent> reduce_bootstrap_events(const std::vector<RolloutEvent>& events);

// Whether a notice path names a rollout: an existing regular file whose extension is
// exactly "jsonl" and whose name begins with "rollout-".
bool is_rollout_notice_path(const std::filesystem::path& path);

// Every rollout file's cursor behind the "Codex cursors" lock. Paths are compared in
// their lexically normal form. Entries are never removed.
class CodexCursors {
 public:
  // Takes the file's cursor out of the map, or gives a fresh one when it has none.
  RolloutCursor take(const std::filesystem::path& path);
  // Puts a cursor (back) under the path.
  void put(const std::filesystem::path& path, RolloutCursor cursor);
  // A copy of the file's cursor, if it has one.
  std::optional<RolloutCursor> find(const std::filesystem::path& path) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, RolloutCursor> cursors_;
};

// One monitor over one Codex home: the state machine (bootstrap, notices, deferred
// reads) and the thread "qm-codex-roll" that feeds it the watcher's notices.
class CodexMonitor {
 public:
  CodexMonitor(std::filesystem::path codex_home, CodexMonitorServices services);
  // Stops the watcher and the thread.
  ~CodexMonitor();
  CodexMonitor(const CodexMonitor&) = delete;
  CodexMonitor& operator=(const CodexMonitor&) = delete;

  // Creates the watcher (notices queue until the thread takes them) and watches each
  // folder recursively; the watcher's error text on failure.
  Status watch(platform::DirectoryWatcherFactory& watchers, const std::vector<std::filesystem::path>& folders);

  // Creates the watcher and watches whichever of "sessions" and "archived_sessions" is a
  // folder, recursively. While one of them is missing it also watches the Codex home, or
  // the nearest folder above it that exists, without recursion, so that the rollout
  // folders are taken up when they appear (see on_notice). The watcher's error text on
  // failure.
  Status watch_home(platform::DirectoryWatcherFactory& watchers);

  // Replays the user threads updated in the 24 hours before `now` (at most 64, newest
  // first, at most three events each) and leaves a cursor at the end of each. A missing,
  // unopenable or unreadable state database replays nothing.
  void bootstrap(std::chrono::system_clock::time_point now);

  // One watcher notice: an error is logged ("Codex rollout watcher error"); create,
  // modify and "any" notices read the rollout files they name; the rest is ignored.
  // While a rollout folder is still missing, every notice first looks for the folders
  // that have appeared: a new one is watched recursively and the rollouts already in it
  // are read from their first line.
  void on_notice(const platform::ChangeNotice& notice);

  // Reads a rollout's new lines and applies what they yield once its thread is known;
  // a read failure applies the events before it and logs "Codex rollout read deferred".
  void read_deferred_codex_rollout(const std::filesystem::path& path);

  // Starts the thread that hands queued notices to on_notice; the error text on failure.
  Status start_thread();
  // Stops and joins the thread, then stops watching. Safe to call twice.
  void stop();

  const std::filesystem::path& codex_home() const { return home_; }
  CodexCursors& cursors() { return cursors_; }

 private:
  // Watches what has appeared on the way to the rollout folders (see watch_home).
  void take_up_new_folders();
  // Applies the events gathered so far, unless a pass is gathering them.
  void flush_unless_in_pass();
  void flush();

  std::filesystem::path home_;
  CodexMonitorServices services_;
  CodexCursors cursors_;
  std::shared_ptr<NoticeQueue> queue_ = std::make_shared<NoticeQueue>();
  std::unique_ptr<platform::DirectoryWatcher> watcher_;
  // The folders watched so far, recursive (rollout folders) or not (the way to them).
  std::vector<std::filesystem::path> watched_;
  bool all_rollout_folders_watched_ = false;
  // The events read and not yet applied; a pass (the notices queued at once) applies
  // them together at its end.
  std::vector<std::pair<CodexThread, RolloutEvent>> gathered_;
  bool in_pass_ = false;
  ServiceThread thread_;
};

// The start step: none (success without a monitor) when no Codex home can be named;
// otherwise watches the home (watch_home: the rollout folders that exist, and the way to
// those that do not yet), runs the bootstrap at `clock()` and starts the thread. Fails
// with the watcher's or the thread's error text.
Result<std::shared_ptr<CodexMonitor>> start_codex_monitor(
    const platform::KnownFolders& folders, platform::DirectoryWatcherFactory& watchers, CodexMonitorServices services,
    const std::function<std::chrono::system_clock::time_point()>& clock = [] {
      return std::chrono::system_clock::now();
    });

}  // namespace quillmoth::monitors
