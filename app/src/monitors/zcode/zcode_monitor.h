// The ZCode monitor: every 5 seconds while a ZCode task is running or waiting it closes
// those for which it finds a reason: a terminal line about the task's session in ZCode's
// newest command-line log, or else no ZCode process running while the task has not been
// updated for 30 seconds. While none is active it sleeps until the tasks change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/change_signal.h"
#include "base/service_thread.h"
#include "base/util/log_lines_read.h"
#include "platform/known_folders.h"
#include "platform/process_list.h"
#include "store/task_store.h"
#include "tasks/task_record.h"

namespace quillmoth::monitors {

inline constexpr std::string_view kZcodeMonitorThreadName = "qm-zcode";
inline constexpr std::string_view kZcodeLogTarget = "zcode_monitor";
inline constexpr std::chrono::seconds kZcodePassInterval{5};
// How long a task must have been quiet before a missing ZCode process closes it.
inline constexpr std::chrono::seconds kZcodeQuietBeforeExit{30};

// ".zcode/cli/log" in the profile folder; none without a profile folder.
std::optional<std::filesystem::path> zcode_log_dir(const platform::KnownFolders& folders);

// Of the folder's entries with the extension exactly "jsonl", the one modified last (an
// entry whose time cannot be read counts as oldest; of equal times the one listed later);
// none when the folder cannot be listed or has none.
std::optional<std::filesystem::path> newest_zcode_log(const std::filesystem::path& folder);

// The last terminal line of one session.
struct ZcodeTerminalEntry {
  std::string timestamp;  // as written
  std::string turn_id;
  TaskEventKind kind = TaskEventKind::completed;
};
using ZcodeTerminalMap = std::unordered_map<std::string, ZcodeTerminalEntry>;

// What one read of a ZCode log takes: lines up to the agents' log line bound, and the
// last 64 MB of a longer file.
inline constexpr LogLinesLimits kZcodeLogLimits{};

// The terminal lines ("turn.completed", "turn.failed") of a log file by session, the
// greatest timestamp text of a session winning (of equal ones the first); lines that are
// not UTF-8, not JSON, of another event, without a string sessionId or turnId, or with a
// timestamp that is not RFC 3339 are skipped. Read by read_log_lines: only a regular file,
// opened without waiting (a named pipe gives none at once), a line past its bound gone
// past unread, a file past one pass read from its end. A file that cannot be opened gives
// none, and a read error ends the reading.
ZcodeTerminalMap read_zcode_terminal_entries(const std::filesystem::path& file);

// "zcode.exe" or "zcode", ASCII letters compared without case.
bool is_zcode_image_name(std::string_view name);

// Whether a process whose short name or image file name is ZCode's runs; the list's
// error when it cannot be taken.
Result<bool> zcode_running(const platform::ProcessList& processes);

// The closing event of one active ZCode task: by its session's terminal log line when
// that is not older than the task's last update ("zcode-log:" + id + ":" + turnId, at the
// line's time); else, when ZCode is not running and the task has been quiet 30 whole
// seconds or more, cancelled ("zcode-process-exit:" + id + ":" + updatedAt, at `now`);
// else none. A task whose updatedAt is not RFC 3339 is never closed.
std::optional<TaskEvent> zcode_closing_event(const TaskRecord& task, const ZcodeTerminalMap& entries, bool running,
                                             std::chrono::system_clock::time_point now);

// What the monitor needs of the application.
struct ZcodeMonitorServices {
  // Runs the function with the store under its lock; false when no store is registered.
  std::function<bool(const std::function<void(TaskStore&)>&)> with_store;
  // The same for a read alone, through the store's read connection (the last commit),
  // which a collection writing a long history does not hold up; none: with_store.
  std::function<bool(const std::function<void(TaskStore&)>&)> read_store;
  // Sends the task list to the front end; called with no lock held.
  std::function<void()> broadcast_task_list;
  // The wall clock of the quiet period and the events' time.
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
  // Moves whenever the tasks change; none: the thread looks every 5 seconds even while no
  // ZCode task is active.
  std::shared_ptr<const ChangeSignal> task_changes;
  // The pause between passes while a task is active.
  std::chrono::milliseconds pass_interval = kZcodePassInterval;
};

// One pass; the number of events the store applied. Nothing is read while no ZCode task
// is active. Fails with the store's error (listing, or the first failed apply: the rest
// come again next pass) or the process list's; events applied before a failure are still
// broadcast.
// The terminal lines of the last log read, kept with the file's identity (path, inode,
// size, modification time), so a pass over a log that has not changed since takes them
// from memory instead of reading the whole file again.
struct ZcodeLogCache {
  std::filesystem::path path;
  std::uintmax_t inode = 0;
  std::uintmax_t size = 0;
  std::int64_t mtime_ns = -1;
  ZcodeTerminalMap entries;
};

// read_zcode_terminal_entries through `cache`: the cached lines while the file's identity
// is the one recorded, else a fresh read that replaces them.
const ZcodeTerminalMap& read_zcode_terminal_entries(const std::filesystem::path& file, ZcodeLogCache& cache);

// `cache`, when given, spares re-reading an unchanged log (see ZcodeLogCache).
// `still_active`, when given, is set to whether a ZCode task may still be active after
// the pass (true as well when that could not be told: a failure).
Result<int> reconcile_zcode_lifecycle(const ZcodeMonitorServices& services, const platform::KnownFolders& folders,
                                      const platform::ProcessList& processes, ZcodeLogCache* cache = nullptr,
                                      bool* still_active = nullptr);

// The thread "qm-zcode": a pass every 5 seconds while a ZCode task is active; while none
// is (and the services give a change signal) it sleeps until the tasks change, then
// passes at once. Until stopped.
class ZcodeMonitor {
 public:
  // `folders` must outlive the monitor.
  ZcodeMonitor(ZcodeMonitorServices services, const platform::KnownFolders& folders,
               std::shared_ptr<const platform::ProcessList> processes);
  ~ZcodeMonitor();
  ZcodeMonitor(const ZcodeMonitor&) = delete;
  ZcodeMonitor& operator=(const ZcodeMonitor&) = delete;

  // One pass, with a failure logged under `failure_message`.
  void reconcile_logged(std::string_view failure_message);
  Status start_thread();
  // Stops and joins the thread. Safe to call twice.
  void stop();

 private:
  ZcodeMonitorServices services_;
  const platform::KnownFolders& folders_;
  std::shared_ptr<const platform::ProcessList> processes_;
  ZcodeLogCache log_cache_;  // the monitor's thread only (and the first pass before it)
  bool active_ = true;       // as log_cache_: whether the last pass left a task active
  std::uint64_t seen_ = 0;   // as log_cache_: the change count taken before the last pass
  ServiceThread thread_;
};

// The start step: one pass on the calling thread (its failure logged as "initial ZCode
// lifecycle reconciliation failed"), then the thread. Fails with the thread's error text.
Result<std::unique_ptr<ZcodeMonitor>> start_zcode_monitor(ZcodeMonitorServices services,
                                                          const platform::KnownFolders& folders,
                                                          std::shared_ptr<const platform::ProcessList> processes);

}  // namespace quillmoth::monitors
