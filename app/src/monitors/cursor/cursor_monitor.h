// The Cursor monitor: watches the folder of Cursor's state database and, once Cursor has
// stopped writing for a quiet period, closes every open Cursor task whose conversation
// Cursor records as completed. Also the two start-up repairs of stored Cursor tasks:
// conversation titles and the generation that ended each finished task.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <vector>

#include "monitors/cursor/cursor_state_db.h"
#include "base/notice_queue.h"
#include "base/service_thread.h"
#include "platform/directory_watcher.h"
#include "platform/known_folders.h"
#include "store/task_store.h"
#include "tasks/task_record.h"
#include "base/util/result.h"

namespace quillmoth::monitors {

// The monitor thread's name (at most the 15 bytes the system keeps, unlike any other).
inline constexpr std::string_view kCursorMonitorThreadName = "qm-cursor";
inline constexpr std::string_view kCursorWatchThreadName = "qm-watch-cursor";
inline constexpr std::string_view kCursorMonitorLogTarget = "cursor_monitor";
// How long Cursor must stay silent after a write before a pass runs.
inline constexpr std::chrono::milliseconds kCursorQuietPeriod{500};
inline constexpr std::chrono::milliseconds kCursorWatchPollInterval{500};

// What the monitor needs of the application.
struct CursorMonitorServices {
  // Runs `fn` with the store under the store lock; false (fn not run) when no store is
  // registered.
  std::function<bool(const std::function<void(TaskStore&)>& fn)> with_store;
  // Sends the task list to the front end; called with no lock held.
  std::function<void()> broadcast_task_list;
};

// The watcher filter: kind any, create or modify (renames count as modify), and a path
// whose file name is "state.vscdb" or begins with "state.vscdb-" (its -wal, -shm and
// -journal files). Access, removal, a finished write's close and other kinds never count.
bool is_cursor_state_db_event(const platform::ChangeNotice& notice);

// The completion rule for one task over a conversation state already read: a running or
// waiting Cursor task, a state "completed" no older than the task's updatedAt (an RFC
// 3339 time, compared in whole milliseconds), and a representable lastUpdatedAt give the
// event "cursor-state:<task>:<generation or occurredAt>:completed"; anything else none.
std::optional<TaskEvent> cursor_completion_from_state(const TaskRecord& task,
                                                      const std::optional<CursorComposerState>& state);

// The same, reading the task's conversation state from the database at `db_path`.
std::optional<TaskEvent> cursor_completion_event(const std::optional<std::filesystem::path>& db_path,
                                                 const TaskRecord& task);

// The completion rule over each task, keeping the events in task order.
std::vector<TaskEvent> map_cursor_composer_rows(const std::optional<std::filesystem::path>& db_path,
                                                const std::vector<TaskRecord>& tasks);

// One pass: the active Cursor tasks are read under the store lock, Cursor's database is
// read without it, and the completion events are applied under it, one transaction
// each. Gives the number of tasks changed (0 without a store). The first store failure
// ends the pass with its text; the tasks changed before it are still logged as
// "reconciled Cursor terminal lifecycle state" and broadcast, so the panel is not stale.
Result<int> reconcile_cursor_lifecycle(const CursorMonitorServices& services,
                                       const std::optional<std::filesystem::path>& db_path);

// How the start-up repairs reach the task store: runs `fn` under the store lock; false
// (fn not run) without a store.
using CursorStoreAccess = std::function<bool(const std::function<void(TaskStore&)>& fn)>;

// Start-up: gives every Cursor task (newest first) its conversation title when the
// database has one and it differs; the number of titles changed, or the first store error.
// The ids are listed under the store lock, Cursor's database is read without it (one
// connection and one deadline for the pass: CursorStateReader, which a busy database
// also ends), and the titles are written under it again. The TaskStore form is the same
// over a store the caller owns.
Result<int> sync_cursor_task_titles(const CursorStoreAccess& with_store,
                                    const std::optional<std::filesystem::path>& db_path,
                                    std::chrono::milliseconds run_limit = kCursorRunTimeLimit);
Result<int> sync_cursor_task_titles(TaskStore& store, const std::optional<std::filesystem::path>& db_path);

// Start-up: records the conversation's latest generation on each finished Cursor task's
// newest terminal event that has none; the number of events changed, or the first store
// error. Reads and writes as sync_cursor_task_titles.
Result<int> backfill_cursor_task_metadata(const CursorStoreAccess& with_store,
                                          const std::optional<std::filesystem::path>& db_path,
                                          std::chrono::milliseconds run_limit = kCursorRunTimeLimit);
Result<int> backfill_cursor_task_metadata(TaskStore& store, const std::optional<std::filesystem::path>& db_path);

// The quiet period as a state machine: a counting event arms it, every item while it is
// armed (counting or not, watcher errors too) restarts it, and once it has passed a pass
// is due. Time is handed in, so tests need no sleeping.
class CursorQuietPeriod {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  // One item received at `now`; `counts` tells whether it passed the filter.
  void on_item(bool counts, TimePoint now);
  // When the pass is due; none while idle.
  std::optional<TimePoint> deadline() const { return deadline_; }
  // True, once, when the period has passed by `now`; the machine is idle again.
  bool take_due(TimePoint now);

 private:
  std::optional<TimePoint> deadline_;
};

// One monitor over one database path: the watcher, the quiet period and the thread
// "qm-cursor" that runs the passes.
class CursorMonitor {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  CursorMonitor(std::filesystem::path db_path, CursorMonitorServices services,
                SteadyClock clock = [] { return std::chrono::steady_clock::now(); });
  // Stops the watcher and the thread.
  ~CursorMonitor();
  CursorMonitor(const CursorMonitor&) = delete;
  CursorMonitor& operator=(const CursorMonitor&) = delete;

  // Creates the watcher and watches the database's folder, not recursively; the
  // watcher's error text on failure.
  Status watch(platform::DirectoryWatcherFactory& watchers);
  // One received item at `now`: a watcher error is logged ("Cursor state watcher
  // error"); every item feeds the quiet period.
  void on_notice(const platform::ChangeNotice& notice, CursorQuietPeriod::TimePoint now);
  // Runs the pass when the quiet period has passed by `now`; a failure is logged as
  // "Cursor lifecycle reconciliation failed". True when a pass ran.
  bool on_tick(CursorQuietPeriod::TimePoint now);
  const CursorQuietPeriod& quiet_period() const { return quiet_; }

  // Starts the thread; the system's error text on failure.
  Status start_thread();
  // Stops watching, then stops and joins the thread. Safe to call twice.
  void stop();

  const std::filesystem::path& db_path() const { return db_path_; }
  const CursorMonitorServices& services() const { return services_; }

 private:

  std::filesystem::path db_path_;
  CursorMonitorServices services_;
  SteadyClock clock_;
  CursorQuietPeriod quiet_;
  std::shared_ptr<NoticeQueue> queue_ = std::make_shared<NoticeQueue>();
  std::unique_ptr<platform::DirectoryWatcher> watcher_;
  ServiceThread thread_;
};

// The start step: none (success without a monitor) when there is no database path or
// its folder is not a directory; otherwise watches the folder, runs one pass on the
// calling thread (its failure fails the start and no thread runs) and starts the thread.
Result<std::shared_ptr<CursorMonitor>> start_cursor_monitor(const platform::KnownFolders& folders,
                                                            platform::DirectoryWatcherFactory& watchers,
                                                            CursorMonitorServices services);

}  // namespace quillmoth::monitors
