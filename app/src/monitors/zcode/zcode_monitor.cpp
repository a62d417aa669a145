/*
 * Closes active ZCode tasks whose end shows in a log line or in the absence of a ZCode process. A
 * pass lists the active tasks, reads the newest log into a map by session, asks whether ZCode
 * runs, turns each task into at most one closing event and applies the events through the store.
 * The monitor repeats the pass on its own thread and carries the log cache, the active flag and
 * the change count from one pass to the next. No lock guards these, so the first pass has to be
 * over before the thread starts.
 */
#include "monitors/zcode/zcode_monitor.h"

#include <sys/stat.h>

#include <system_error>

#include <nlohmann/json.hpp>

#include "base/stop_wait.h"
#include "base/timestamps.h"
#include "base/util/log.h"
#include "base/util/log_lines_read.h"
#include "base/util/utf8.h"
#include "tasks/task_reads.h"
#include "tasks/tasks.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;
namespace {

using Json = nlohmann::json;

// A missing member and one of another type both give nullopt, so a numeric turnId makes its line
// unusable instead of making get throw.
std::optional<std::string> zcode_string(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// zcode_closing_event asks this itself, so a finished task or one of another source gets no event,
// whatever list it came from.
bool is_active(const TaskRecord& task) {
  return task.source == TaskSource::zcode && (task.status == TaskStatus::running || task.status == TaskStatus::waiting);
}

}  // namespace

std::optional<fs::path> zcode_log_dir(const platform::KnownFolders& folders) {
  auto profile = folders.profile();
  if (!profile) return std::nullopt;
  return *profile / ".zcode" / "cli" / "log";
}

std::optional<fs::path> newest_zcode_log(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  std::optional<fs::path> best;
  std::optional<fs::file_time_type> best_time;
  // A failure while stepping ends the listing, and the best entry found until then is still
  // returned.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    if (p.extension() != ".jsonl") continue;
    std::error_code tec;
    auto t = it->last_write_time(tec);
    std::optional<fs::file_time_type> time = tec ? std::nullopt : std::optional(t);
    // An entry without a time is older than every entry with one; later entries win ties.
    bool newer = !best || (time && (!best_time || *time >= *best_time)) || (!time && !best_time);
    if (newer) {
      best = p;
      best_time = time;
    }
  }
  return best;
}

ZcodeTerminalMap read_zcode_terminal_entries(const fs::path& file) {
  ZcodeTerminalMap entries;
  // ZCode's file: a named pipe in its place must not hold the thread, and neither a
  // giant line nor a giant file is taken into memory. The terminal lines wanted are the
  // latest, so a log longer than one pass is read from its end.
  auto read = read_log_lines(file, kZcodeLogLimits, [&entries](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!utf8::is_valid(line)) return;
    // The last argument turns off exceptions: a syntax error comes back as a discarded value, and
    // the reading goes on with the next line.
    auto doc = Json::parse(line, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return;
    auto event = zcode_string(doc, "event");
    if (!event || (*event != "turn.completed" && *event != "turn.failed")) return;
    TaskEventKind kind = TaskEventKind::completed;
    if (*event == "turn.failed") {
      // Only the exact string counts as cancelled; a turn.failed line whose status is missing, not
      // a string or spelled otherwise is a failure.
      kind = zcode_string(doc, "status") == std::optional<std::string>("cancelled") ? TaskEventKind::cancelled
                                                                                     : TaskEventKind::failed;
    }
    auto session = zcode_string(doc, "sessionId");
    auto timestamp = zcode_string(doc, "timestamp");
    auto turn = zcode_string(doc, "turnId");
    if (!session || !timestamp || !turn || !parse_rfc3339_instant(*timestamp)) return;
    // try_emplace leaves an existing entry alone and reports it, so one lookup serves both a
    // session's first line and the comparison with the line kept so far.
    auto [it, inserted] = entries.try_emplace(*session, ZcodeTerminalEntry{*timestamp, *turn, kind});
    if (!inserted && *timestamp > it->second.timestamp) it->second = ZcodeTerminalEntry{*timestamp, *turn, kind};
  });
  if (!read) {
    // A missing log passes in silence, other failures are logged. Either way the caller gets the
    // entries gathered before the reading ended.
    if (read.error().kind != FileReadFailure::missing) {
      log::debug(kZcodeLogTarget, "ZCode log not read", {{"file", file.string()}, {"error", read.error().reason}});
    }
  } else if (read->long_lines > 0 || read->cut_short) {
    log::debug(kZcodeLogTarget, "ZCode log read in part",
               {{"file", file.string()}, {"long_lines", std::to_string(read->long_lines)},
                {"cut_short", read->cut_short ? "true" : "false"}});
  }
  return entries;
}

bool is_zcode_image_name(std::string_view name) {
  // Only `a` is lowered, so `b` must be given in lower case. Folding by ASCII range keeps the
  // result independent of the locale.
  auto equal_ci = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[i]) return false;
    }
    return true;
  };
  return equal_ci(name, "zcode.exe") || equal_ci(name, "zcode");
}

Result<bool> zcode_running(const platform::ProcessList& processes) {
  return processes.find([](const platform::ProcessEntry& e) {
    // Either name is enough: a process with the short name "MainThread" still matches through the
    // image name "ZCode".
    return is_zcode_image_name(e.name) || (e.image_name && is_zcode_image_name(*e.image_name));
  });
}

std::optional<TaskEvent> zcode_closing_event(const TaskRecord& task, const ZcodeTerminalMap& entries, bool running,
                                             std::chrono::system_clock::time_point now) {
  if (!is_active(task)) return std::nullopt;
  auto updated = parse_rfc3339_instant(task.updated_at);
  if (!updated) return std::nullopt;
  TaskEvent e;
  e.task_id = task.id;
  e.source = TaskSource::zcode;
  if (!task.id.empty()) e.session_id = task.id;
  // The log comes first and counts even while ZCode runs; the task's id is looked up as the
  // session id.
  if (auto it = entries.find(task.id); it != entries.end()) {
    auto at = parse_rfc3339_instant(it->second.timestamp);
    // An older line says nothing about what the task did since. With an update at 11:30 and a line
    // of 11:00 the process rule below decides instead.
    if (at && *at >= *updated) {
      e.event_id = "zcode-log:" + task.id + ":" + it->second.turn_id;
      e.occurred_at = it->second.timestamp;
      e.kind = it->second.kind;
      return e;
    }
  }
  if (running) return std::nullopt;
  // The cast drops the fraction: 29.5 s become 29 and close nothing, 30.0 s close. An update time
  // ahead of `now` gives a negative span and closes nothing either.
  auto quiet = std::chrono::duration_cast<std::chrono::seconds>(now - *updated);
  if (quiet < kZcodeQuietBeforeExit) return std::nullopt;
  // Made from the task's last update and not from `now`, so repeated passes over an unchanged task
  // produce the same id.
  e.event_id = "zcode-process-exit:" + task.id + ":" + task.updated_at;
  e.occurred_at = format_rfc3339_ms(now);
  e.kind = TaskEventKind::cancelled;
  return e;
}

// The result refers to the map inside `cache`, which the next call may replace; the pass therefore
// takes a copy.
const ZcodeTerminalMap& read_zcode_terminal_entries(const std::filesystem::path& file, ZcodeLogCache& cache) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Forgetting everything keeps the lines of a removed log from being served, and a file that
    // comes back is read anew.
    cache = ZcodeLogCache{};
    return cache.entries;
  }
  const std::int64_t mtime_ns = std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  if (cache.path == file && cache.inode == st.st_ino && cache.size == std::uintmax_t(st.st_size) &&
      cache.mtime_ns == mtime_ns) {
    return cache.entries;
  }
  // The identity was taken before this read. A line appended in between leaves the recorded size
  // smaller than the file's, so the next call reads again rather than missing it.
  cache.entries = read_zcode_terminal_entries(file);
  cache.path = file;
  cache.inode = st.st_ino;
  cache.size = std::uintmax_t(st.st_size);
  cache.mtime_ns = mtime_ns;
  return cache.entries;
}

Result<int> reconcile_zcode_lifecycle(const ZcodeMonitorServices& services, const platform::KnownFolders& folders,
                                      const platform::ProcessList& processes, ZcodeLogCache* cache,
                                      bool* still_active) {
  bool unused = true;
  bool& left_active = still_active ? *still_active : unused;
  // Set before the first return, so a pass that fails keeps the monitor on its timed rhythm and is
  // tried again after the pause.
  left_active = true;
  if (!services.with_store) return 0;
  Result<std::vector<TaskRecord>> active = std::vector<TaskRecord>{};
  const auto& read = services.read_store ? services.read_store : services.with_store;
  // The records are copied out here, so the log reading and the process walk below run outside the
  // store access.
  if (!read([&](TaskStore& store) { active = list_active_tasks_by_source(store, TaskSource::zcode); })) {
    left_active = false;  // no store: nothing to watch until one comes with a change
    return 0;
  }
  if (!active) return std::unexpected(active.error());
  left_active = !active->empty();
  if (active->empty()) return 0;

  ZcodeTerminalMap entries;
  if (auto dir = zcode_log_dir(folders)) {
    if (auto file = newest_zcode_log(*dir)) {
      entries = cache ? read_zcode_terminal_entries(*file, *cache) : read_zcode_terminal_entries(*file);
    }
  }
  // Asked even when the log could settle every task; an error here ends the pass before any event
  // is applied.
  auto running = zcode_running(processes);
  if (!running) return std::unexpected(running.error());
  // One clock reading serves the whole pass, so its tasks are measured against the same instant.
  const auto now = services.now ? services.now() : std::chrono::system_clock::now();

  std::vector<TaskEvent> events;
  for (const TaskRecord& task : *active) {
    if (auto e = zcode_closing_event(task, entries, *running, now)) events.push_back(std::move(*e));
  }
  if (events.empty()) return 0;
  // All of them closing leaves none active; a failed apply leaves one for the next pass.
  const bool all_closing = events.size() == active->size();
  int count = 0;
  std::optional<std::string> error;
  (void)services.with_store([&](TaskStore& store) {
    for (const TaskEvent& e : events) {
      auto applied = apply_task_event(store, e);
      if (!applied) {
        error = applied.error().text();
        return;
      }
      // An apply may succeed with false; such an event is not counted and causes no broadcast by
      // itself.
      if (*applied) ++count;
    }
  });
  if (count > 0) {
    log::info(kZcodeLogTarget, "reconciled ZCode terminal lifecycle state", {{"changed", std::to_string(count)}});
    // Tasks closed before a failed apply are no longer active, so no later pass would
    // announce them.
    if (services.broadcast_task_list) services.broadcast_task_list();
  }
  if (error) return fail(*error);
  if (all_closing) left_active = false;
  return count;
}

ZcodeMonitor::ZcodeMonitor(ZcodeMonitorServices services, const platform::KnownFolders& folders,
                           std::shared_ptr<const platform::ProcessList> processes)
    : services_(std::move(services)), folders_(folders), processes_(std::move(processes)) {}

// The thread's function uses `this`, so it has to be joined before the members go away.
ZcodeMonitor::~ZcodeMonitor() { stop(); }

void ZcodeMonitor::reconcile_logged(std::string_view failure_message) {
  // The count before the pass: a change during it wakes the wait that follows.
  if (services_.task_changes) seen_ = services_.task_changes->count();
  auto done = reconcile_zcode_lifecycle(services_, folders_, *processes_, &log_cache_, &active_);
  if (!done) log::warn(kZcodeLogTarget, failure_message, {{"error", done.error()}});
}

Status ZcodeMonitor::start_thread() {
  // The first pass ran at the start; the thread's come after the pause, or after a
  // change to the tasks while none is active.
  return thread_.start(kZcodeMonitorThreadName, [this](std::stop_token stop) {
    while (true) {
      if (services_.task_changes && !active_) {
        // With seen_ at 7, a task added during the last pass moves the count to 8, and the wait
        // for a count past 7 ends without sleeping. A stop makes it return false.
        if (!services_.task_changes->wait_past(stop, seen_)) return;
      } else if (wait_or_stop(stop, services_.pass_interval)) {
        return;
      }
      reconcile_logged("ZCode lifecycle reconciliation failed");
    }
  });
}

void ZcodeMonitor::stop() { thread_.stop(); }

Result<std::unique_ptr<ZcodeMonitor>> start_zcode_monitor(ZcodeMonitorServices services,
                                                          const platform::KnownFolders& folders,
                                                          std::shared_ptr<const platform::ProcessList> processes) {
  // The thread keeps the monitor's address, so the object lives on the heap, where handing over
  // the pointer does not move it.
  auto monitor = std::make_unique<ZcodeMonitor>(std::move(services), folders, std::move(processes));
  monitor->reconcile_logged("initial ZCode lifecycle reconciliation failed");
  if (auto st = monitor->start_thread(); !st) return std::unexpected(st.error());
  return monitor;
}

}  // namespace quillmoth::monitors
