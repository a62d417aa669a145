// The WorkBuddy monitor: finds WorkBuddy's projects folder, reads the transcripts there
// at start-up quietly (only turns still running are announced), then follows every
// transcript from where it stopped each time it changes, lets a reported completion
// settle for 1.5 s before announcing it, and applies each turn's event to the task store.
#pragma once

#include <chrono>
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
#include "monitors/workbuddy/workbuddy_transcript.h"
#include "platform/directory_watcher.h"
#include "platform/known_folders.h"
#include "tasks/tasks.h"
#include "base/util/result.h"

namespace quillmoth::monitors {

// The monitor thread's name (at most the 15 bytes the system keeps, unlike any other).
inline constexpr std::string_view kWorkBuddyMonitorThreadName = "qm-workbuddy";
inline constexpr std::string_view kWorkBuddyWatchThreadName = "qm-watch-wbuddy";
inline constexpr std::string_view kWorkBuddyMonitorLogTarget = "workbuddy_monitor";
// The longest the thread waits for a notice before it looks at the pending completions.
inline constexpr std::chrono::milliseconds kWorkBuddyReceiveDeadline{250};
// How long a completed answer must stand before it is announced.
inline constexpr std::chrono::milliseconds kWorkBuddySettleTime{1500};
// A transcript last modified longer ago than this is stale at start-up.
inline constexpr std::chrono::seconds kWorkBuddyStaleAge{86400};
inline constexpr std::chrono::milliseconds kWorkBuddyWatchPollInterval{500};

// Whether a text is a UUID in a standard form: 32 hexadecimal digits, the hyphenated
// 8-4-4-4-12 form, that form in braces, or after "urn:uuid:"; either letter case.
bool is_uuid_text(std::string_view text);

// A transcript: an existing file that is not a directory (links followed) whose
// extension is exactly "jsonl" and whose stem is a UUID.
bool is_workbuddy_transcript(const std::filesystem::path& path);

// Appends the transcripts directly inside `project_folder`, in listing order; entries
// that cannot be read are skipped, a folder that cannot be listed adds nothing.
void scan_workbuddy_project_sessions(std::vector<std::filesystem::path>& out,
                                     const std::filesystem::path& project_folder);

// Whether a transcript is stale at start-up: its modification time cannot be read, lies
// after `now`, or lies more than 24 hours before it (exactly 24 hours is not stale).
bool is_stale_workbuddy_transcript(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

// What the monitor needs of the application.
struct WorkBuddyMonitorServices {
  // The WorkBuddy switch, read under the settings lock; false without settings.
  std::function<bool()> workbuddy_switch_on;
  // Applies one event under the store lock; none when no store is registered.
  std::function<std::optional<ApplyOutcome>(const TaskEvent&)> apply_event;
  // Sends the task list to the front end; called with no lock held.
  std::function<void()> broadcast_task_list;
};

// Every transcript's cursor behind one lock. Entries are never removed.
class WorkBuddyCursors {
 public:
  // Takes the transcript's cursor out, or gives a fresh one when it has none.
  WorkBuddyCursor take(const std::filesystem::path& path);
  void put(const std::filesystem::path& path, WorkBuddyCursor cursor);
  std::optional<WorkBuddyCursor> find(const std::filesystem::path& path) const;
  std::size_t size() const;

  // A completion record ready to apply, with the session and working directory of its
  // transcript at the moment it settled.
  struct Settled {
    std::optional<std::string> session_id;
    std::optional<std::string> working_directory;
    WorkBuddyTurnRecord record;
  };
  // Settles every pending completion noted at least `settle` before `now`.
  std::vector<Settled> settle(MonotonicTime now, std::chrono::milliseconds settle);
  // Whether a completion waits to settle.
  bool any_pending() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, WorkBuddyCursor> cursors_;
};

// One monitor over one projects folder: the start-up read, the live reads, settling and
// applying, and the thread "qm-workbuddy" that feeds them.
class WorkBuddyMonitor {
 public:
  using SteadyClock = std::function<MonotonicTime()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  WorkBuddyMonitor(std::filesystem::path projects_dir, WorkBuddyMonitorServices services,
                   SteadyClock steady = [] { return std::chrono::steady_clock::now(); },
                   WallClock wall = [] { return std::chrono::system_clock::now(); });
  // Stops the watcher and the thread.
  ~WorkBuddyMonitor();
  WorkBuddyMonitor(const WorkBuddyMonitor&) = delete;
  WorkBuddyMonitor& operator=(const WorkBuddyMonitor&) = delete;

  // Creates the watcher and watches the projects folder recursively; its error text.
  Status watch(platform::DirectoryWatcherFactory& watchers);

  // The start-up read of the transcripts one level below each project folder, in quiet
  // mode. An unreadable one is logged at debug ("WorkBuddy bootstrap read skipped") and
  // gets no cursor; a pending completion closes its turn silently; an open turn of a
  // transcript that is not stale is announced by a "-bootstrap" started event.
  void bootstrap();

  // One notice: an error is logged ("WorkBuddy watcher error"); create, modify (renames
  // included) and unspecified notices read the transcripts they name; others are ignored.
  void on_notice(const platform::ChangeNotice& notice, MonotonicTime now);

  // One live read of a transcript from its cursor. The records of the lines read are
  // applied, those before a read error included; the error is logged at debug ("WorkBuddy
  // JSONL read deferred") and the next change reads on from where the read stopped.
  void read_workbuddy_transcript(const std::filesystem::path& path, MonotonicTime now);

  // Announces the completions that have stood for the settle time by `now`.
  void flush_settled_workbuddy_turns(MonotonicTime now);

  // Applies one record: dropped silently while the switch is off, without a session id or
  // without a store; a store failure logs "WorkBuddy monitor event failed" (error,
  // event_id); a task written is broadcast.
  void apply_workbuddy_records(const std::optional<std::string>& session_id,
                               const std::optional<std::string>& working_directory,
                               const WorkBuddyTurnRecord& record);

  // How a transcript is read; parse_workbuddy_record unless a test needs a read that
  // fails part-way. Set before bootstrap and the thread.
  using Reader = std::function<WorkBuddyRead(const std::filesystem::path&, WorkBuddyCursor&, WorkBuddyReadMode,
                                             MonotonicTime)>;
  void set_reader(Reader reader) { reader_ = std::move(reader); }

  // Starts the thread; the system's error text on failure.
  Status start_thread();
  // Stops watching, then stops and joins the thread. Safe to call twice.
  void stop();

  const std::filesystem::path& projects_dir() const { return projects_; }
  WorkBuddyCursors& cursors() { return cursors_; }

 private:

  std::filesystem::path projects_;
  WorkBuddyMonitorServices services_;
  SteadyClock steady_;
  WallClock wall_;
  Reader reader_ = parse_workbuddy_record;
  WorkBuddyCursors cursors_;
  std::shared_ptr<NoticeQueue> queue_ = std::make_shared<NoticeQueue>();
  std::unique_ptr<platform::DirectoryWatcher> watcher_;
  ServiceThread thread_;
};

// The start step: none (success without a monitor) when there is no projects folder or
// it is not a directory; otherwise watches it, runs the start-up read on the calling
// thread and starts the thread. Fails with the watcher's or the thread's error text.
Result<std::shared_ptr<WorkBuddyMonitor>> start_workbuddy_monitor(const platform::KnownFolders& folders,
                                                                  platform::DirectoryWatcherFactory& watchers,
                                                                  WorkBuddyMonitorServices services);

}  // namespace quillmoth::monitors
