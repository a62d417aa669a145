#include "monitors/codex/codex_monitor.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/agent_log_line_limit.h"
#include "base/util/log.h"
#include "base/util/utf8.h"
#include "seams/presence_gate.h"
#include "store/foreign_db.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t kBootstrapWindowMs = 86'400'000;
constexpr std::int64_t kBootstrapThreadLimit = 64;
constexpr const char* kBootstrapQuery =
    "SELECT id, COALESCE(NULLIF(name, ''), NULLIF(title, '')), cwd, rollout_path\n"
    "FROM threads\n"
    "WHERE thread_source = 'user' AND updated_at_ms >= ?1\n"
    "ORDER BY updated_at_ms DESC\n"
    "LIMIT ?2";

fs::path cursor_key(const fs::path& path) { return path.lexically_normal(); }

constexpr const char* kRolloutFolders[] = {"sessions", "archived_sessions"};
// A pass takes at most this many queued notices, so that a steady stream of them still
// has its events applied every so often.
constexpr int kNoticesPerPass = 512;

// The user threads of the bootstrap window; none on any database error, which ends the
// bootstrap without a word.
std::optional<std::vector<CodexThread>> recent_user_threads(const fs::path& home, std::int64_t window_start) {
  auto found = find_codex_state_db(home);
  if (!found) return std::nullopt;
  auto db = open_codex_state_db(found->path);
  if (!db) return std::nullopt;
  auto st = db->prepare(kBootstrapQuery);
  if (!st) return std::nullopt;
  if (!st->bind_all({window_start, kBootstrapThreadLimit})) return std::nullopt;
  std::vector<CodexThread> threads;
  for (;;) {
    auto row = st->step();
    if (!row) return std::nullopt;
    if (!*row) break;
    auto thread = map_codex_thread_row(*st);
    if (!thread) return std::nullopt;
    threads.push_back(std::move(*thread));
  }
  return threads;
}

}  // namespace

std::optional<std::uint32_t> parse_state_db_name(std::string_view name) {
  constexpr std::string_view kPrefix = "state_";
  constexpr std::string_view kSuffix = ".sqlite";
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<CodexStateDb> find_codex_state_db(const fs::path& home) {
  std::error_code ec;
  fs::directory_iterator it(home, ec), end;
  if (ec) return std::nullopt;
  std::optional<CodexStateDb> best;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!utf8::is_valid(name)) continue;
    auto number = parse_state_db_name(name);
    if (!number) continue;
    // Of two names with the same number, the one listed later wins.
    if (!best || *number >= best->number) best = CodexStateDb{*number, it->path()};
  }
  return best;
}

Result<sqlite::Db> open_codex_state_db(const fs::path& path) {
  return sqlite::open_foreign_db(path, kCodexStateDbBusyTimeoutMs);
}

void apply_codex_monitor_event(const CodexMonitorServices& services, const CodexThread& thread,
                               const RolloutEvent& event) {
  if (!services.codex_switch_on || !services.codex_switch_on()) return;
  TaskEvent task_event = codex_monitor_task_event(thread, event);
  if (!services.apply_event) return;
  auto outcome = services.apply_event(task_event);
  if (!outcome) return;  // no store registered
  if (!*outcome) {
    log::warn(kCodexMonitorLogTarget, "Codex monitor event failed",
              {{"event_id", task_event.event_id}, {"error", outcome->error()}});
    return;
  }
  if (**outcome && services.broadcast_task_list) services.broadcast_task_list();
}

void apply_codex_monitor_events(const CodexMonitorServices& services,
                                const std::vector<std::pair<CodexThread, RolloutEvent>>& events) {
  if (events.empty()) return;
  if (!services.codex_switch_on || !services.codex_switch_on()) return;
  std::vector<TaskEvent> task_events;
  task_events.reserve(events.size());
  for (const auto& [thread, event] : events) task_events.push_back(codex_monitor_task_event(thread, event));
  std::vector<ApplyOutcome> outcomes;
  // A lone event (a single append) goes in its own transaction: the same outcome as a
  // batch of one, without the per-event savepoint whose journal costs more than the
  // write itself.
  if (services.apply_events && !(task_events.size() == 1 && services.apply_event)) {
    auto applied = services.apply_events(task_events);
    if (!applied) return;  // no store registered
    outcomes = std::move(*applied);
  } else {
    if (!services.apply_event) return;
    for (const TaskEvent& e : task_events) {
      auto outcome = services.apply_event(e);
      if (!outcome) return;
      outcomes.push_back(std::move(*outcome));
    }
  }
  bool changed = false;
  for (std::size_t i = 0; i < outcomes.size() && i < task_events.size(); ++i) {
    if (!outcomes[i]) {
      log::warn(kCodexMonitorLogTarget, "Codex monitor event failed",
                {{"event_id", task_events[i].event_id}, {"error", outcomes[i].error()}});
    } else if (*outcomes[i]) {
      changed = true;
    }
  }
  if (changed && services.broadcast_task_list) services.broadcast_task_list();
}

std::vector<RolloutEvent> reduce_bootstrap_events(const std::vector<RolloutEvent>& events) {
  std::optional<RolloutEvent> start, progress, end;
  for (const RolloutEvent& e : events) {
    if (e.kind == RolloutEventKind::started) {
      start = e;
      progress.reset();
      end.reset();
    } else if (!start) {
      continue;
    } else if (e.kind == RolloutEventKind::progress) {
      progress = e;
    } else {
      end = e;
    }
  }
  std::vector<RolloutEvent> out;
  if (!start) return out;
  out.push_back(std::move(*start));
  if (progress) out.push_back(std::move(*progress));
  if (end) out.push_back(std::move(*end));
  return out;
}

bool is_rollout_notice_path(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  return path.extension() == ".jsonl" && path.filename().string().starts_with("rollout-");
}

RolloutCursor CodexCursors::take(const fs::path& path) {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(cursor_key(path));
  if (it == cursors_.end()) return RolloutCursor{};
  RolloutCursor cursor = std::move(it->second);
  cursors_.erase(it);
  return cursor;
}

void CodexCursors::put(const fs::path& path, RolloutCursor cursor) {
  std::lock_guard lock(mutex_);
  cursors_[cursor_key(path)] = std::move(cursor);
}

std::optional<RolloutCursor> CodexCursors::find(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(cursor_key(path));
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

std::size_t CodexCursors::size() const {
  std::lock_guard lock(mutex_);
  return cursors_.size();
}

CodexMonitor::CodexMonitor(fs::path codex_home, CodexMonitorServices services)
    : home_(std::move(codex_home)), services_(std::move(services)) {}

CodexMonitor::~CodexMonitor() { stop(); }

Status CodexMonitor::watch(platform::DirectoryWatcherFactory& watchers, const std::vector<fs::path>& folders) {
  auto created = watchers.create(NoticeQueue::feeder(queue_), std::chrono::milliseconds(500), kCodexWatchThreadName);
  if (!created) return std::unexpected(created.error());
  for (const fs::path& folder : folders) {
    if (auto st = (*created)->watch(folder, true); !st) return st;  // the watcher is dropped
  }
  watcher_ = std::move(*created);
  watched_ = folders;
  all_rollout_folders_watched_ = true;
  return {};
}

Status CodexMonitor::watch_home(platform::DirectoryWatcherFactory& watchers) {
  auto created = watchers.create(NoticeQueue::feeder(queue_), std::chrono::milliseconds(500), kCodexWatchThreadName);
  if (!created) return std::unexpected(created.error());
  std::vector<fs::path> watched;
  bool all = true;
  for (const char* name : kRolloutFolders) {
    std::error_code ec;
    fs::path folder = home_ / name;
    if (!fs::is_directory(folder, ec)) {
      all = false;
      continue;
    }
    if (auto st = (*created)->watch(folder, true); !st) return st;
    watched.push_back(std::move(folder));
  }
  if (!all) {
    fs::path way = nearest_existing_folder(home_);
    if (!way.empty()) {
      if (auto st = (*created)->watch(way, false); !st) return st;
      watched.push_back(std::move(way));
    }
  }
  watcher_ = std::move(*created);
  watched_ = std::move(watched);
  all_rollout_folders_watched_ = all;
  return {};
}

void CodexMonitor::take_up_new_folders() {
  if (all_rollout_folders_watched_ || !watcher_) return;
  auto is_watched = [&](const fs::path& p) { return std::ranges::find(watched_, p) != watched_.end(); };
  // Each new watch is followed by a fresh look, so a folder made between the look and
  // the watch is not missed.
  for (;;) {
    fs::path way = nearest_existing_folder(home_);
    if (way.empty() || is_watched(way)) break;
    if (auto st = watcher_->watch(way, false); !st) {
      log::warn(kCodexMonitorLogTarget, "Codex rollout watcher error", {{"error", st.error()}});
      return;
    }
    watched_.push_back(std::move(way));
  }
  bool all = true;
  for (const char* name : kRolloutFolders) {
    std::error_code ec;
    fs::path folder = home_ / name;
    if (is_watched(folder)) continue;
    if (!fs::is_directory(folder, ec)) {
      all = false;
      continue;
    }
    if (auto st = watcher_->watch(folder, true); !st) {
      log::warn(kCodexMonitorLogTarget, "Codex rollout watcher error", {{"error", st.error()}});
      return;
    }
    watched_.push_back(folder);
    // What Codex wrote before the watch began gives no notice: read it now, from the
    // first line (a folder that did not exist at the start holds only new sessions).
    std::vector<fs::path> rollouts;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (is_rollout_notice_path(it->path())) rollouts.push_back(it->path());
    }
    std::ranges::sort(rollouts);
    for (const fs::path& rollout : rollouts) read_deferred_codex_rollout(rollout);
  }
  all_rollout_folders_watched_ = all;
}

void CodexMonitor::bootstrap(std::chrono::system_clock::time_point now) {
  const std::int64_t now_ms =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  const std::int64_t window_start = std::max<std::int64_t>(0, now_ms - kBootstrapWindowMs);
  auto threads = recent_user_threads(home_, window_start);
  if (!threads) return;
  for (const CodexThread& thread : *threads) {
    RolloutCursor cursor;
    RolloutRead read = read_codex_rollout_lines(thread.rollout_path, cursor);
    if (read.error) continue;
    cursor.thread = thread;
    const CodexThread titled = titled_rollout_thread(cursor);
    for (RolloutEvent& event : reduce_bootstrap_events(read.events)) gathered_.emplace_back(titled, std::move(event));
    cursor.pending.clear();
    cursors_.put(thread.rollout_path, std::move(cursor));
  }
  flush();
}

void CodexMonitor::on_notice(const platform::ChangeNotice& notice) {
  take_up_new_folders();
  if (notice.error) {
    log::warn(kCodexMonitorLogTarget, "Codex rollout watcher error", {{"error", *notice.error}});
    return;
  }
  using platform::ChangeKind;
  switch (notice.kind) {
    // A finished write and a rename into place are modifications and creations too.
    case ChangeKind::any:
    case ChangeKind::create:
    case ChangeKind::modify:
    case ChangeKind::close_write:
    case ChangeKind::rename_to:
      break;
    default:
      return;
  }
  for (const fs::path& path : notice.paths) {
    if (is_rollout_notice_path(path)) read_deferred_codex_rollout(path);
  }
}

void CodexMonitor::read_deferred_codex_rollout(const fs::path& path) {
  RolloutCursor cursor = cursors_.take(path);
  // The thread is resolved once, after the read: the read does not need it, and a thread
  // Codex has not named yet costs a state database open at every resolve.
  RolloutRead read = read_codex_rollout_lines(path, cursor);
  if (read.skipped_lines > 0) {
    log::warn(kCodexMonitorLogTarget, "Codex rollout line skipped",
              {{"file", path.string()}, {"error", "a finished line is not valid UTF-8"}});
  }
  if (read.long_lines > 0) {
    log::warn(kCodexMonitorLogTarget, "Codex rollout line skipped",
              {{"file", path.string()}, {"error", fmt::format("a line is longer than {} bytes", kMaxAgentLogLineBytes)}});
  }
  std::move(read.events.begin(), read.events.end(), std::back_inserter(cursor.pending));
  resolve_rollout_thread(home_, path, cursor);
  if (cursor.thread) {
    const CodexThread titled = titled_rollout_thread(cursor);
    for (RolloutEvent& event : cursor.pending) gathered_.emplace_back(titled, std::move(event));
    cursor.pending.clear();
  }
  if (read.error) {
    log::debug(kCodexMonitorLogTarget, "Codex rollout read deferred", {{"file", path.string()}, {"error", *read.error}});
  }
  cursors_.put(path, std::move(cursor));
  flush_unless_in_pass();
}

void CodexMonitor::flush_unless_in_pass() {
  if (!in_pass_) flush();
}

void CodexMonitor::flush() {
  if (gathered_.empty()) return;
  std::vector<std::pair<CodexThread, RolloutEvent>> events;
  events.swap(gathered_);
  apply_codex_monitor_events(services_, events);
}

Status CodexMonitor::start_thread() {
  // One pass: a notice and every one queued behind it, their events applied in one
  // transaction with one broadcast (a burst of appends to many rollouts).
  NoticeHandlers handlers;
  handlers.on_notice = [this](const platform::ChangeNotice& notice) {
    in_pass_ = true;
    on_notice(notice);
  };
  handlers.after = [this] {
    in_pass_ = false;
    flush();
  };
  handlers.batch = kNoticesPerPass;
  return thread_.start_notices(kCodexMonitorThreadName, queue_, std::move(handlers));
}

void CodexMonitor::stop() {
  // The thread may add watches: it ends before the watcher goes. Notices that arrive in
  // between only queue.
  thread_.stop();
  watcher_.reset();
}

Result<std::shared_ptr<CodexMonitor>> start_codex_monitor(
    const platform::KnownFolders& folders, platform::DirectoryWatcherFactory& watchers, CodexMonitorServices services,
    const std::function<std::chrono::system_clock::time_point()>& clock) {
  auto home = codex_home_dir(folders);
  if (!home) return std::shared_ptr<CodexMonitor>();
  auto monitor = std::make_shared<CodexMonitor>(*home, std::move(services));
  if (auto st = monitor->watch_home(watchers); !st) return std::unexpected(st.error());
  monitor->bootstrap(clock());
  if (auto st = monitor->start_thread(); !st) return std::unexpected(st.error());
  return monitor;
}

}  // namespace quillmoth::monitors
