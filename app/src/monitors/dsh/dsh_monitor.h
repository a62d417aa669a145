// The DSH Desktop session monitor: watches DSH Desktop's session cache
// "session_projcache.json" and turns what changes in each session into task events of
// source "dsh-desktop" (started, progress, waiting, completed).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/notice_queue.h"
#include "base/service_thread.h"
#include "platform/directory_watcher.h"
#include "platform/known_folders.h"
#include "store/task_store.h"
#include "tasks/task_event.h"

namespace quillmoth::monitors {

inline constexpr std::string_view kDshMonitorThreadName = "qm-dsh";
inline constexpr std::string_view kDshWatchThreadName = "qm-watch-dsh";
inline constexpr std::string_view kDshLogTarget = "dsh_monitor";
inline constexpr std::string_view kDshCacheFileName = "session_projcache.json";
inline constexpr std::string_view kDshDefaultTitle = "DSH 任务";
inline constexpr std::chrono::milliseconds kDshTick{120};
inline constexpr std::chrono::milliseconds kDshPassSpacing{300};
inline constexpr std::chrono::milliseconds kDshFolderCheck{1000};
// The largest session cache read: far above a real one (kilobytes per session), small
// enough that its parsed document stays in bounds. A larger file is refused unread.
inline constexpr std::uintmax_t kMaxDshCacheBytes = std::uintmax_t{32} << 20;

// "DSH_HOME" when set (used unchanged, even empty), else "dsh-desktop/harness" in the
// roaming application-data folder; none without either.
std::optional<std::filesystem::path> dsh_home_dir(const platform::KnownFolders& folders);
// "storages/session_projcache.json" in the DSH home; whether it exists is not checked.
std::optional<std::filesystem::path> dsh_session_cache_path(const platform::KnownFolders& folders);

enum class DshSessionStatus { idle, waiting, running };

// What one pass reads of one session.
struct DshSessionSignal {
  std::string key;  // also the task id
  std::string title;
  std::int64_t steps = 0;
  std::int64_t seq = 0;  // the greatest row seq, never below 0
  bool open_step = false;
  bool waiting = false;
  // running with an open step, else waiting with a waiting signal, else idle.
  DshSessionStatus status() const;
};

// What the monitor remembers of one session from earlier passes.
struct DshSessionSnapshot {
  std::int64_t steps = 0;
  std::int64_t seq = 0;
  DshSessionStatus status = DshSessionStatus::idle;
  bool progress_reported = false;
};

// Session key → snapshot; entries are added or replaced, never removed.
using DshMonitorState = std::map<std::string, DshSessionSnapshot>;

// The signal of one session: none when the value is not an object with an object "rows",
// or when its seq and steps are 0 and it has neither an open step nor a waiting signal.
std::optional<DshSessionSignal> parse_dsh_session(const std::string& key, const nlohmann::json& value);

// The signals of the sessions that yield one, in byte order of their keys.
std::vector<DshSessionSignal> parse_dsh_cache_entries(const nlohmann::json& sessions);

// The events of one pass, at most one per session, in signal order, every one at
// `occurred_at`; every signal's snapshot is stored whether or not it made an event.
std::vector<TaskEvent> dsh_session_events(const std::vector<DshSessionSignal>& signals, DshMonitorState& state,
                                          const std::string& occurred_at);

// What the monitor needs of the application.
struct DshMonitorServices {
  // The DSH Desktop adapter switch, read under the settings lock; false without settings.
  std::function<bool()> dsh_switch_on;
  // Runs the function with the store under its lock; false when no store is registered.
  std::function<bool(const std::function<void(TaskStore&)>&)> with_store;
  // Sends the task list to the front end; called with no lock held.
  std::function<void()> broadcast_task_list;
  // The wall clock of the events' time.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

// One pass over the cache: reads and parses it (its error text when it cannot be read or
// is not JSON; only a regular file of at most kMaxDshCacheBytes is read, opened without
// waiting, else "cannot open <path>: <the reader's reason>"), makes the events, and, while the switch is on, applies them under the
// store lock (a failing one logs "DSH event insert failed" and the rest follow); the task
// list is broadcast when a task changed.
Status sync_dsh_sessions(const DshMonitorServices& services, const std::filesystem::path& cache_path,
                         DshMonitorState& state);

// The monitor over one DSH home: the state machine fed with notices and ticks, and the
// thread "qm-dsh" that feeds it.
class DshMonitor {
 public:
  DshMonitor(std::filesystem::path home, DshMonitorServices services, platform::DirectoryWatcherFactory& watchers);
  ~DshMonitor();
  DshMonitor(const DshMonitor&) = delete;
  DshMonitor& operator=(const DshMonitor&) = delete;

  // Creates the watcher and watches, not recursively, the storages folder when it
  // exists, else the home; the watcher's error text on failure.
  Status watch();
  // The thread's start: a pass is due at once when the cache file exists.
  void begin(std::chrono::steady_clock::time_point now);
  // A change of the cache file or of the storages folder itself asks for a pass; access
  // and other notices are ignored; an error logs "DSH watcher error".
  void on_notice(const platform::ChangeNotice& notice);
  // One tick: moves the watch to the storages folder once it exists (checked once a
  // second), then runs a due pass at most every 300 ms; a failing pass logs "DSH session
  // cache read deferred" and stays due.
  void on_tick(std::chrono::steady_clock::time_point now);

  // Starts the thread: begin(), then on_tick after every notice and every tick (every
  // 120 ms while a pass over an existing cache is due, every second while the storages
  // folder is not watched yet; otherwise it sleeps until a notice).
  Status start_thread();
  // Stops and joins the thread, then stops watching. Safe to call twice.
  void stop();

  const std::filesystem::path& watch_target() const { return watch_target_; }
  bool pending() const { return pending_; }
  const DshMonitorState& state() const { return state_; }

 private:
  // When the thread's wait ends without a notice; none: only a notice ends it.
  std::optional<std::chrono::steady_clock::time_point> next_tick_at(std::chrono::steady_clock::time_point now) const;

  std::filesystem::path home_, storages_, cache_path_;
  DshMonitorServices services_;
  platform::DirectoryWatcherFactory& watchers_;
  std::shared_ptr<NoticeQueue> queue_ = std::make_shared<NoticeQueue>();
  std::unique_ptr<platform::DirectoryWatcher> watcher_;
  std::filesystem::path watch_target_;
  bool watching_storages_ = false;
  bool pending_ = false;
  DshMonitorState state_;
  std::chrono::steady_clock::time_point last_sync_{};
  std::chrono::steady_clock::time_point last_check_{};
  ServiceThread thread_;
};

// The start step: null (success, nothing started for the whole run) when there is no
// DSH home or nothing at its path; otherwise the watch and the thread. Fails with the
// watcher's or the thread's error text.
Result<std::unique_ptr<DshMonitor>> start_dsh_monitor(const platform::KnownFolders& folders,
                                                      platform::DirectoryWatcherFactory& watchers,
                                                      DshMonitorServices services);

}  // namespace quillmoth::monitors
