/*
 * Turns log records of desktop Work sessions into start and end events and writes them to the task
 * store. Each pass with the switch on has two steps: refresh_codex_work_live reads bindings and
 * logs and fills the tracker's queue, then apply_codex_work_activity drains that queue into the
 * store. The tracker carries everything between passes, so a store that fails or is not available
 * delays events without losing their order. With the switch off, the tracker is dropped and the
 * store's running generations are ended once.
 */
#include "monitors/codex_work/codex_work_live.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "tasks/task_codex_work.h"
#include "monitors/codex/codex_monitor.h"
#include "tasks/codex_work_sync.h"
#include "tasks/task_reads.h"
#include "tasks/tasks.h"
#include "base/util/log.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;
namespace {

bool is_local_id(std::string_view id) { return id.size() > 16 && id.starts_with(kCodexWorkLocalPrefix); }

// Files one log record under its task, with the start time serving as the generation id. Starts
// flagged old wait in `backlog`, where a later start of the same task replaces an earlier one, so
// that sessions already over do not reach the store; other events go straight to the queue.
void record_activity(CodexWorkLiveTracker& t, std::map<std::string, TaskEvent>& backlog,
                     const WorkActivityRecord& r, const std::string& stream_key, bool old) {
  const std::string task_id = r.unbound ? std::string(kCodexWorkLocalPrefix) + r.id : r.id;
  TaskEvent event = codex_work_activity_event(task_id, r.started, r.at, r.end);
  if (!r.end) {
    t.active[task_id] = ActiveGeneration{stream_key, r.started};
    if (old) backlog.insert_or_assign(task_id, std::move(event));
    else t.pending.push_back(std::move(event));
    return;
  }
  // An end closes the open generation only if the start times match, so a late end of an earlier
  // session leaves a newer one open. Erasing the backlog entry too means an old start and its old
  // end cancel out unwritten.
  if (auto it = t.active.find(task_id); it != t.active.end() && it->second.generation_id == r.started) {
    t.active.erase(it);
    backlog.erase(task_id);
  }
  if (!old) t.pending.push_back(std::move(event));
}

}  // namespace

bool stream_process_exited(const std::string& stream_key) {
  const std::size_t dash = stream_key.rfind('-');
  auto pid = parse_work_u32(dash == std::string::npos ? std::string_view() : std::string_view(stream_key).substr(dash + 1));
  // kill() gives 0 and negative numbers a process-group meaning, and a value above 0x7FFFFFFF
  // would turn negative in the cast.
  if (!pid || *pid == 0 || *pid > 0x7FFF'FFFFu) return false;
  // Signal 0 only probes. Failures other than ESRCH, such as EPERM for another user's process, do
  // not prove an exit.
  if (::kill(static_cast<pid_t>(*pid), 0) != 0) return errno == ESRCH;
  // A process that ended but was not yet reaped still answers the signal test.
  std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The process name stands in parentheses and may itself contain ")", so the last one counts: in
  // "42 (a) b) Z 1" it is at index 8 and the state at index 10.
  const std::size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return false;
  const char state = line[paren + 2];
  return state == 'Z' || state == 'X';
}

std::unique_ptr<CodexWorkLiveTracker> new_codex_work_live(std::vector<fs::path> log_roots, WorkClock clock) {
  auto t = std::make_unique<CodexWorkLiveTracker>();
  t->reader = open_codex_work_log_reader(std::move(log_roots), std::move(clock));
  return t;
}

TaskEvent codex_work_end_event_now(std::string_view task_id, std::string_view generation_id, const WorkClock& clock) {
  return codex_work_activity_event(task_id, generation_id,
                                   format_work_time(std::chrono::floor<std::chrono::microseconds>(clock.system_now())),
                                   true);
}

// Bindings come before the log poll because the poll resolves conversations through them.
void refresh_codex_work_live(CodexWorkLiveTracker& t, const fs::path& state_db, const ProcessExitedFn& exited) {
  const WorkClock& clock = t.reader.clock;
  auto now = clock.steady_now();
  if (!t.last_bindings_check || now - *t.last_bindings_check >= kLiveBindingsEvery) {
    auto changed = t.bindings.read(state_db, now);
    if (changed && *changed) t.bindings_changed = true;
    // Stamped after a failed read too, so a broken database is tried once a second and not on
    // every pass.
    t.last_bindings_check = now;
  }
  std::map<std::string, TaskEvent> backlog;
  poll_codex_work_logs(
      t.reader, t.streams, [&t](std::string_view key) { return t.bindings.lookup(key); },
      [&](const WorkActivityRecord& r, const std::string& key, bool old) { record_activity(t, backlog, r, key, old); });
  now = clock.steady_now();
  if (!t.last_sweep || now - *t.last_sweep >= kLiveSweepEvery) {
    // Keys are collected first, since erasing from the map inside the range loop would invalidate
    // its iterator.
    std::vector<std::string> gone;
    for (const auto& [key, state] : t.streams) {
      if (exited && exited(key)) gone.push_back(key);
    }
    for (const std::string& key : gone) {
      t.streams.erase(key);
      for (auto it = t.active.begin(); it != t.active.end();) {
        if (it->second.stream_key != key) {
          ++it;
          continue;
        }
        // A start still in the backlog was never queued, so it is dropped together with its
        // generation. Otherwise the start is queued or written already and needs an end, dated now
        // because the log holds none.
        if (backlog.erase(it->first) == 0) {
          t.pending.push_back(codex_work_end_event_now(it->first, it->second.generation_id, clock));
        }
        it = t.active.erase(it);
      }
    }
    t.last_sweep = now;
  }
  // Queued only after the sweep, so old starts of processes found dead are left out.
  for (auto& [task, event] : backlog) t.pending.push_back(std::move(event));
}

Result<bool> finish_codex_work_generations(TaskStore& store, const std::map<std::string, ActiveGeneration>& keep,
                                           const WorkClock& clock) {
  auto running = list_running_codex_work_tasks(store);
  if (!running) return std::unexpected(running.error());
  bool changed = false;
  for (const RunningActivityTask& row : *running) {
    // A task that runs under another generation than the one kept is ended as well; started_at is
    // compared as the generation id.
    if (auto it = keep.find(row.task_id); it != keep.end() && it->second.generation_id == row.started_at) continue;
    auto outcome = apply_task_event(store, codex_work_end_event_now(row.task_id, row.started_at, clock));
    if (!outcome) return std::unexpected(outcome.error());
    if (*outcome) changed = true;
  }
  return changed;
}

// The three steps depend on their order: the sync moves local tasks to their threads, the cleanup
// then looks for them under those thread ids, and the queue comes last. Each flag is cleared only
// after its step succeeded, so an error repeats that step on the next pass.
Result<bool> apply_codex_work_activity(CodexWorkLiveTracker& t, TaskStore& store, std::uint32_t retention_days) {
  if (t.bindings_changed) {
    for (const auto& [task, gen] : t.active) {
      if (!is_local_id(task)) continue;
      // Remembers the thread for the open generation, so its later events still follow the task
      // even if the binding disappears before the end is logged.
      if (auto thread = t.bindings.lookup(std::string_view(task).substr(kCodexWorkLocalPrefix.size()))) {
        t.bound[{task, gen.generation_id}] = *thread;
      }
    }
    auto moved = sync_codex_work_local_tasks(store, t.bindings.live_state());
    if (!moved) return std::unexpected(moved.error());
    if (*moved) t.tasks_changed = true;
    t.bindings_changed = false;
  }
  if (t.first_finish) {
    std::map<std::string, ActiveGeneration> keep;
    for (const auto& [task, gen] : t.active) {
      auto b = t.bound.find({task, gen.generation_id});
      // Kept under the thread id where one is recorded, as that is the id the moved task now has
      // in the store; under the local id its running generation would be ended here.
      keep[b != t.bound.end() ? b->second : task] = gen;
    }
    auto finished = finish_codex_work_generations(store, keep, t.reader.clock);
    if (!finished) return std::unexpected(finished.error());
    if (*finished) t.tasks_changed = true;
    t.first_finish = false;
  }
  while (!t.pending.empty()) {
    const TaskEvent& head = t.pending.front();
    const bool ended = head.kind == TaskEventKind::activity_ended;
    const std::string generation = head.generation_id.value_or("");
    std::optional<std::string> thread;
    if (auto b = t.bound.find({head.task_id, generation}); b != t.bound.end()) thread = b->second;
    else if (is_local_id(head.task_id)) thread = t.bindings.lookup(std::string_view(head.task_id).substr(kCodexWorkLocalPrefix.size()));
    // Rebuilt rather than patched, so that the whole event is made for the thread's task id.
    TaskEvent event = thread ? codex_work_activity_event(*thread, generation, head.occurred_at, ended) : head;
    auto outcome = apply_task_event(store, event);
    if (!outcome) {
      // The head stays queued and the pass stops, which keeps the order. Failures 1 to 39 return
      // the error; the 40th falls through, is logged and drops the event.
      if (++t.head_attempts < kLiveEventAttempts) return std::unexpected(outcome.error());
      log::warn(kCodexWorkLogTarget, "Codex Work activity event dropped",
                {{"event_id", event.event_id}, {"error", outcome.error()}});
    } else {
      if (*outcome) t.tasks_changed = true;
      // With zero days of retention, history is pruned right after the event that ends a
      // generation.
      if (retention_days == 0 && ended) {
        if (auto pruned = prune_task_history(store, 0); !pruned) return std::unexpected(pruned.error());
      }
    }
    if (ended) t.bound.erase({head.task_id, generation});
    t.head_attempts = 0;
    t.pending.pop_front();
  }
  // tasks_changed outlives an early error return, so changes made before the error are reported by
  // the next call that succeeds.
  const bool changed = t.tasks_changed;
  t.tasks_changed = false;
  return changed;
}

CodexWorkLive::CodexWorkLive(fs::path state_db, std::vector<fs::path> log_roots, CodexWorkServices services,
                             WorkClock clock, ProcessExitedFn exited)
    : state_db_(std::move(state_db)),
      roots_(std::move(log_roots)),
      services_(std::move(services)),
      clock_(std::move(clock)),
      exited_(std::move(exited)) {}

// The thread's passes use the members through `this`, so it is stopped before they are destroyed.
CodexWorkLive::~CodexWorkLive() { stop(); }

Status CodexWorkLive::run_pass(bool& changed) {
  const bool on = services_.read_switch && services_.read_switch().codex;
  if (on) {
    if (!tracker_) tracker_ = new_codex_work_live(roots_, clock_);
    // Files are read here, before the store is asked for, so slow log reading does not hold up its
    // other users.
    refresh_codex_work_live(*tracker_, state_db_, exited_);
    cleared_ = false;
    if (!services_.settings_then_store) return {};
    std::uint32_t days = 0;  // read with the switch under the settings lock
    auto applied = services_.settings_then_store(
        [&days](const CodexWorkSwitch& s) {
          days = s.retention_days;
          return s.codex;
        },
        [&](TaskStore& store) { return apply_codex_work_activity(*tracker_, store, days); });
    // Empty when the store step did not run. The queue stays in the tracker for a later pass.
    if (!applied) return {};
    if (!*applied) return std::unexpected(applied->error());
    changed = **applied;
    return {};
  }
  if (cleared_) return {};
  tracker_.reset();  // its queued events are dropped unwritten
  if (!services_.with_store) return {};
  auto finished = services_.with_store([&](TaskStore& store) { return finish_codex_work_generations(store, {}, clock_); });
  // cleared_ stays false on failure, so the cleanup is tried again on the next pass.
  if (!finished) return std::unexpected(finished.error());
  cleared_ = true;
  changed = *finished;
  return {};
}

void CodexWorkLive::pass() {
  bool changed = false;
  Status st = run_pass(changed);
  // Broadcast after run_pass has returned, outside the store callback.
  if (changed && services_.broadcast_task_list) services_.broadcast_task_list();
  note_codex_work_pass(st, last_error_, "activity");
}

Status CodexWorkLive::start() {
  return thread_.start_passes(kCodexWorkLiveThreadName, kLivePassInterval, [this](std::stop_token stop) {
    pass();
    if (idle_and_absent()) gate_->wait(stop);
  });
}

void CodexWorkLive::stop() { thread_.stop(); }

void CodexWorkLive::sleep_while_absent(platform::DirectoryWatcherFactory& watchers) {
  std::vector<std::filesystem::path> wanted = roots_;
  wanted.push_back(state_db_);
  // The thread reads gate_ without a lock, which is why it must be set before start().
  gate_ = std::make_unique<PresenceGate>(std::move(wanted), watchers, kCodexWorkLiveGateThreadName);
}

bool CodexWorkLive::idle_and_absent() const {
  // Open generations keep the passes going even with the files gone, since the sweep must still
  // notice the process exit and end them.
  if (tracker_ && (!tracker_->pending.empty() || !tracker_->active.empty())) return false;
  return gate_ && !gate_->any_present();
}

Result<std::shared_ptr<CodexWorkLive>> start_codex_work_live(const platform::KnownFolders& folders,
                                                             CodexWorkServices services, WorkClock clock,
                                                             platform::DirectoryWatcherFactory* watchers) {
  auto home = codex_home_dir(folders);
  // No Codex home is a success holding a null pointer, so callers must test the pointer as well as
  // the result.
  if (!home) return std::shared_ptr<CodexWorkLive>();
  auto live = std::make_shared<CodexWorkLive>(*home / std::string(kCodexGlobalStateDbName),
                                              codex_work_log_roots(folders), std::move(services), std::move(clock));
  if (watchers) live->sleep_while_absent(*watchers);
  if (auto st = live->start(); !st) return std::unexpected(st.error());
  return live;
}

}  // namespace quillmoth::monitors
