// The Marvis monitor: watches the folder of Marvis's "data.db" and, after every change of
// the database or its write-ahead files, runs one pass that applies Marvis's task events
// to the store, writes its token use and keeps the "marvis" usage status up to date.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string_view>
#include <thread>

#include "monitors/marvis/marvis_database.h"
#include "base/notice_queue.h"
#include "base/service_thread.h"
#include "platform/directory_watcher.h"
#include "platform/known_folders.h"
#include "store/task_store.h"

namespace quillmoth::monitors {

inline constexpr std::string_view kMarvisMonitorThreadName = "qm-marvis";
inline constexpr std::string_view kMarvisWatchThreadName = "qm-watch-marvis";
// Passes run at least this far apart.
inline constexpr std::chrono::milliseconds kMarvisPassSpacing{250};
// How often the database folder is looked for while an ancestor is watched.
inline constexpr std::chrono::milliseconds kMarvisFolderCheck{1000};

// The "marvis" usage status texts.
inline constexpr std::string_view kMarvisStatusWatching = "本地用量数据库采集正常";
inline constexpr std::string_view kMarvisStatusPassFailed = "Marvis 用量读取或写入失败，将自动重试";
inline constexpr std::string_view kMarvisStatusWatcherFailed = "Marvis 日志监听异常，将自动重试";
inline constexpr std::string_view kMarvisStatusMissing = "未找到 Marvis 用量数据库";
inline constexpr std::string_view kMarvisStoreNotReady = "用量数据库尚未就绪";

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// What the monitor needs of the application.
struct MarvisMonitorServices {
  // The Marvis adapter switch, read under the settings lock; false without settings.
  std::function<bool()> marvis_switch_on;
  // Runs the function with the store under its lock; false when no store is registered.
  std::function<bool(const std::function<void(TaskStore&)>&)> with_store;
  // Sends the task list to the front end; called with no lock held.
  std::function<void()> broadcast_task_list;
  // Emits "usage-updated".
  std::function<void()> usage_updated;
  // Sets the "marvis" usage status (state word, message).
  std::function<void(std::string_view, std::string_view)> set_status;
};

// The database file and the folders above it that the monitor may watch.
struct MarvisPaths {
  std::filesystem::path database_file;
  std::filesystem::path database_folder;
  std::filesystem::path marvis_folder;
  std::filesystem::path folder_above;
};

// The paths from marvis_home_dir: "无法定位 Marvis 数据目录" without one, then
// "Marvis 数据库路径无效", "Marvis 数据目录无效" and "用户目录无效" for the first of the
// three folders that does not exist as a parent (a root or an empty path has none; an
// empty "MARVIS_HOME" ends at the last).
Result<MarvisPaths> marvis_monitor_paths(const platform::KnownFolders& folders);

// One pass: reads what is new, then under the store lock applies the task events (only
// while the Marvis switch is on; a failing one logs "Marvis event insert failed" and is
// skipped) and writes the usage records. The task list is broadcast when a task changed
// and "usage-updated" emitted when a usage row changed, both after the lock is released
// (the broadcast also when the usage write then failed). Fails with the read's error,
// "用量数据库尚未就绪" without a store, or the store's error of a usage write.
Status poll_marvis_database(const MarvisMonitorServices& services, const std::filesystem::path& database_file,
                            MarvisMonitorState& state, MarvisSkippedRows& skipped);

// The monitor over one database: the state machine fed with watcher notices and ticks,
// and the thread "qm-marvis" that feeds it.
class MarvisMonitor {
 public:
  MarvisMonitor(MarvisPaths paths, MarvisMonitorServices services, platform::DirectoryWatcherFactory& watchers,
                SteadyClock clock);
  ~MarvisMonitor();
  MarvisMonitor(const MarvisMonitor&) = delete;
  MarvisMonitor& operator=(const MarvisMonitor&) = delete;

  // Creates the watcher and watches, not recursively, the database folder when it is a
  // folder, else the Marvis folder when it is one, else the folder above it; the
  // watcher's error text on failure.
  Status watch();

  // The thread's start: a pass is due at once when the database file exists.
  void begin(std::chrono::steady_clock::time_point now);
  // One watcher notice: an error sets the status "error" and asks for a pass; a change
  // of "data.db" or "data.db-wal" (of anything while an ancestor is watched) asks for a
  // pass; access, close and other notices, and those of "data.db-shm", are ignored.
  void on_notice(const platform::ChangeNotice& notice);
  // One tick: moves the watch to the database folder once it exists, or from the folder
  // above to the Marvis folder once that exists (checked at most once a second), runs a due pass at most every 250 ms while the file exists (a failed pass
  // is undone and tried again; a pass after a change is followed by one more, for a
  // commit that was not yet visible), and sets "missing" while the file does not exist.
  void on_tick(std::chrono::steady_clock::time_point now);
  // When the next tick has work: a due pass while the file exists, a due folder check
  // after a change while an ancestor is watched; none when only a notice can bring work
  // (the thread then sleeps until one comes).
  std::optional<std::chrono::steady_clock::time_point> next_tick_at() const;

  // Starts the thread; the error text on failure.
  Status start_thread();
  // Stops and joins the thread, then stops watching. Safe to call twice.
  void stop();

  const std::filesystem::path& watch_target() const { return watch_target_; }
  bool watching_database_folder() const { return watching_db_folder_; }
  bool pass_pending() const { return pass_pending_; }
  const MarvisMonitorState& state() const { return state_; }

 private:
  bool database_exists() const;

  MarvisPaths paths_;
  MarvisMonitorServices services_;
  platform::DirectoryWatcherFactory& watchers_;
  SteadyClock clock_;
  std::shared_ptr<NoticeQueue> queue_ = std::make_shared<NoticeQueue>();
  std::unique_ptr<platform::DirectoryWatcher> watcher_;
  std::filesystem::path watch_target_;
  bool watching_db_folder_ = false;
  MarvisMonitorState state_;
  MarvisSkippedRows skipped_;
  bool pass_pending_ = false;
  bool changed_since_pass_ = false;  // a change notice came after the last pass began
  std::chrono::steady_clock::time_point last_pass_at_{};
  std::chrono::steady_clock::time_point last_folder_check_at_{};
  ServiceThread thread_;
};

// The start step: the paths, the watch and the thread; the first pass runs on the
// thread. Fails with the path's, the watcher's or the thread's error text.
Result<std::unique_ptr<MarvisMonitor>> start_marvis_monitor(
    const platform::KnownFolders& folders, platform::DirectoryWatcherFactory& watchers,
    MarvisMonitorServices services, SteadyClock clock = [] { return std::chrono::steady_clock::now(); });

}  // namespace quillmoth::monitors
