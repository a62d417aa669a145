// Live Work tracking of the Codex desktop app: its log files and thread bindings are
// polled every 250 ms and every Work session becomes a generation of a codex task,
// opened by "task.started" and closed by "task.activity_ended".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tasks/task_event.h"
#include "monitors/codex_work/codex_work_bindings.h"
#include "monitors/codex_work/codex_work_logs.h"
#include "monitors/codex_work/codex_work_monitor.h"
#include "monitors/codex_work/codex_work_sessions.h"
#include "seams/presence_gate.h"
#include "store/task_store.h"

namespace quillmoth::monitors {

inline constexpr std::string_view kCodexWorkLiveThreadName = "qm-codex-live";
inline constexpr std::string_view kCodexWorkLiveGateThreadName = "qm-watch-live";
inline constexpr std::chrono::milliseconds kLivePassInterval{250};
inline constexpr std::chrono::seconds kLiveBindingsEvery{1};
inline constexpr std::chrono::seconds kLiveSweepEvery{5};
// A queued event the store keeps refusing is given up after this many passes, so the
// events behind it are not held back for ever.
inline constexpr unsigned kLiveEventAttempts = 40;

// True only when the process named by the number after the stream key's last "-" has
// ended: no such process, or a zombie.
bool stream_process_exited(const std::string& stream_key);
using ProcessExitedFn = std::function<bool(const std::string& stream_key)>;

struct ActiveGeneration {
  std::string stream_key;
  std::string generation_id;
  bool operator==(const ActiveGeneration&) const = default;
};

struct CodexWorkLiveTracker {
  CodexThreadBindings bindings;
  CodexWorkLogReader reader;
  WorkStreamStates streams;
  std::deque<TaskEvent> pending;
  unsigned head_attempts = 0;  // failed applies of the first pending event
  std::map<std::string, ActiveGeneration> active;                       // task id →
  std::map<std::pair<std::string, std::string>, std::string> bound;      // (task, generation) → thread
  std::optional<std::chrono::steady_clock::time_point> last_bindings_check;
  std::optional<std::chrono::steady_clock::time_point> last_sweep;
  bool bindings_changed = true;
  bool first_finish = true;
  bool tasks_changed = false;
};

// A tracker whose log reader starts now, with empty bindings and maps.
std::unique_ptr<CodexWorkLiveTracker> new_codex_work_live(std::vector<std::filesystem::path> log_roots,
                                                          WorkClock clock = {});

// The end event of a generation at the current time of `clock`.
TaskEvent codex_work_end_event_now(std::string_view task_id, std::string_view generation_id,
                                   const WorkClock& clock);

// The read step of a pass: the bindings at most once a second, the log poll with its
// records, the sweep of streams whose process ended at most every 5 seconds.
void refresh_codex_work_live(CodexWorkLiveTracker& tracker, const std::filesystem::path& state_db,
                             const ProcessExitedFn& exited);

// Ends, at the current time, every running desktop-work generation of the store that
// `keep` does not hold with the same generation. Whether a task changed.
Result<bool> finish_codex_work_generations(TaskStore& store, const std::map<std::string, ActiveGeneration>& keep,
                                           const WorkClock& clock);

// The store step of a pass (under the store lock): local tasks moved after a binding
// change, stale generations ended once, then the queued events in order under their bound
// ids. Whether a task changed since last reported, or the error that stopped the step.
Result<bool> apply_codex_work_activity(CodexWorkLiveTracker& tracker, TaskStore& store, std::uint32_t retention_days);

// The thread "qm-codex-live": a pass every 250 ms until stopped.
class CodexWorkLive {
 public:
  CodexWorkLive(std::filesystem::path state_db, std::vector<std::filesystem::path> log_roots,
                CodexWorkServices services, WorkClock clock = {}, ProcessExitedFn exited = stream_process_exited);
  ~CodexWorkLive();
  CodexWorkLive(const CodexWorkLive&) = delete;
  CodexWorkLive& operator=(const CodexWorkLive&) = delete;

  Status start();
  void stop();
  // One pass with the logging rule ("Codex Work activity sync deferred" once per text).
  void pass();
  bool has_tracker() const { return tracker_ != nullptr; }
  // From then on, while neither a log root nor the state database exists and no
  // generation is open or queued, the thread sleeps until one appears instead of passing
  // every 250 ms. Called before start(); `watchers` outlives the tracker.
  void sleep_while_absent(platform::DirectoryWatcherFactory& watchers);
  // Whether nothing is there to follow: no root, no state database, nothing open.
  bool idle_and_absent() const;

 private:
  Status run_pass(bool& changed);
  std::filesystem::path state_db_;
  std::vector<std::filesystem::path> roots_;
  CodexWorkServices services_;
  WorkClock clock_;
  ProcessExitedFn exited_;
  std::unique_ptr<CodexWorkLiveTracker> tracker_;
  std::optional<std::string> last_error_;
  bool cleared_ = false;
  std::unique_ptr<PresenceGate> gate_;
  ServiceThread thread_;
};

// The start step: none without a Codex home; otherwise a started tracker thread over
// "<home>/.codex-global-state.sqlite" and the app's log roots, sleeping while they are
// absent when `watchers` is given.
Result<std::shared_ptr<CodexWorkLive>> start_codex_work_live(const platform::KnownFolders& folders,
                                                             CodexWorkServices services, WorkClock clock = {},
                                                             platform::DirectoryWatcherFactory* watchers = nullptr);

}  // namespace quillmoth::monitors
