/*
 * Follows Codex rollout files and turns their events into task events for the store. At start,
 * bootstrap reads the recent user threads from the state database and applies a shortened history
 * of each. After that the directory watcher feeds a queue, and one worker thread pops notices and
 * reads the named files onward from their cursors. The cursors, kept per path, link the two
 * phases: each holds the thread a file belongs to and the events still waiting for that thread to
 * be known.
 */
#include "monitors/codex_monitor.h"

#include <pthread.h>

#include <array>
#include <charconv>
#include <limits>
#include <system_error>

#include "base/util/log.h"
#include "base/util/utf8.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;
namespace {

// 24 hours: 24 * 60 * 60 * 1000 = 86,400,000 ms.
constexpr std::int64_t kBootstrapWindowMs = 86'400'000;
constexpr std::int64_t kBootstrapThreadLimit = 64;
// NULLIF turns an empty name into NULL so that COALESCE falls through to the title; with both
// empty the column is NULL. Newest first, so the limit cuts off the oldest threads.
constexpr const char* kBootstrapQuery =
    "SELECT id, COALESCE(NULLIF(name, ''), NULLIF(title, '')), cwd, rollout_path\n"
    "FROM threads\n"
    "WHERE thread_source = 'user' AND updated_at_ms >= ?1\n"
    "ORDER BY updated_at_ms DESC\n"
    "LIMIT ?2";

// Lets "a/./b" and "a/b" share one cursor. The work is on the text alone, so symbolic links are
// not resolved.
fs::path cursor_key(const fs::path& path) { return path.lexically_normal(); }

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
    // A failed step throws away the rows already gathered, while a false value is the normal end
    // of the rows.
    if (!row) return std::nullopt;
    if (!*row) break;
    auto thread = map_codex_thread_row(*st);
    if (!thread) return std::nullopt;
    threads.push_back(std::move(*thread));
  }
  return threads;
}

}  // namespace

// The environment variable wins over the profile folder. Whether the folder exists is not checked
// here.
std::optional<fs::path> codex_home_dir(const platform::KnownFolders& folders) {
  if (auto value = folders.env("CODEX_HOME")) return fs::path(*value);
  if (auto profile = folders.profile()) return *profile / ".codex";
  return std::nullopt;
}

std::optional<std::uint32_t> parse_state_db_name(std::string_view name) {
  constexpr std::string_view kPrefix = "state_";
  constexpr std::string_view kSuffix = ".sqlite";
  // The length test keeps the subtraction below from wrapping. "state_.sqlite" has exactly the
  // minimum of 13 characters, passes, and is turned away later for having no digits.
  if (name.size() < kPrefix.size() + kSuffix.size() || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) {
    return std::nullopt;
  }
  std::string_view digits = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // from_chars takes no leading plus, so one is removed here: "state_+5.sqlite" gives 5, while
  // "state_++5.sqlite" fails the digit check.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number above 4294967295 does not fit and is reported through ec, so the name is rejected and
  // not wrapped.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Compares numbers and not text, so state_10.sqlite beats state_9.sqlite. An error in the middle
// of the listing ends the search with the best match so far.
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
  // Read-only also means a missing file is not created. With NOMUTEX SQLite does not serialise the
  // connection, so only one thread may use it at a time.
  auto db = sqlite::Db::open(path.string(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(db.error());
  (void)db->set_busy_timeout(kCodexStateDbBusyTimeoutMs);
  return db;
}

// The switch is asked for each event, so turning it off takes effect at the next one. Events met
// while it is off are dropped, not kept for later.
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
  // The outcome has layers: the optional says whether there was a store, the result whether
  // applying worked, and the value inside whether a broadcast is due.
  if (**outcome && services.broadcast_task_list) services.broadcast_task_list();
}

// Keeps the last start and, after it, the last progress and last end. For start A, progress B, end
// C, start D, progress E, progress F the result is D, F. Events before the first start are
// dropped, and without a start the result is empty.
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
  // Also turns away paths that are already gone by the time the notice is handled. The error code
  // overload keeps that from throwing.
  if (!fs::is_regular_file(path, ec)) return false;
  return path.extension() == ".jsonl" && path.filename().string().starts_with("rollout-");
}

// Moves the cursor out of the map, so until put is called the path has no entry. An unknown path
// gets a fresh cursor.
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
  // A copy, so the caller holds nothing that points into the map once the lock is released.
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
  // Notices go into the queue and are not handled on the watcher's side; run takes them out on the
  // worker thread.
  auto created = watchers.create(NoticeQueue::feeder(queue_), std::chrono::milliseconds(500));
  if (!created) return std::unexpected(created.error());
  for (const fs::path& folder : folders) {
    if (auto st = (*created)->watch(folder, true); !st) return st;  // the watcher is dropped
  }
  watcher_ = std::move(*created);
  return {};
}

void CodexMonitor::bootstrap(std::chrono::system_clock::time_point now) {
  const std::int64_t now_ms =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  // With now_ms at 100,000,000 the window starts at 13,600,000; with 50,000,000 the difference is
  // negative and becomes 0.
  const std::int64_t window_start = std::max<std::int64_t>(0, now_ms - kBootstrapWindowMs);
  auto threads = recent_user_threads(home_, window_start);
  if (!threads) return;
  for (const CodexThread& thread : *threads) {
    RolloutCursor cursor;
    RolloutRead read = read_codex_rollout_lines(thread.rollout_path, cursor);
    // No cursor is stored for a failed read, so the first notice for this file begins with a fresh
    // one.
    if (read.error) continue;
    for (const RolloutEvent& event : reduce_bootstrap_events(read.events)) {
      apply_codex_monitor_event(services_, thread, event);
    }
    // Remembering the thread lets later notices apply events to it. The events just read were
    // applied above, so none may stay pending, or the next notice would apply them again.
    cursor.thread = thread;
    cursor.pending.clear();
    cursors_.put(thread.rollout_path, std::move(cursor));
  }
}

void CodexMonitor::on_notice(const platform::ChangeNotice& notice) {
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
  // Taken here and put back on the last line, even after a read error, so that the position and
  // the pending events are not lost.
  RolloutCursor cursor = cursors_.take(path);
  resolve_rollout_thread(home_, path, cursor);
  RolloutRead read = read_codex_rollout_lines(path, cursor);
  if (read.skipped_lines > 0) {
    log::warn(kCodexMonitorLogTarget, "Codex rollout line skipped",
              {{"file", path.string()}, {"error", "a finished line is not valid UTF-8"}});
  }
  std::move(read.events.begin(), read.events.end(), std::back_inserter(cursor.pending));
  // Second attempt, now that the read has updated the cursor. If the thread is still unknown the
  // events stay pending: two held from this notice and one from the next are applied together, in
  // order, once it is found.
  resolve_rollout_thread(home_, path, cursor);
  if (cursor.thread) {
    for (const RolloutEvent& event : cursor.pending) apply_codex_monitor_event(services_, *cursor.thread, event);
    cursor.pending.clear();
  }
  if (read.error) {
    log::debug(kCodexMonitorLogTarget, "Codex rollout read deferred", {{"file", path.string()}, {"error", *read.error}});
  }
  cursors_.put(path, std::move(cursor));
}

Status CodexMonitor::start_thread() {
  // A second call while the thread exists does nothing.
  if (thread_.joinable()) return {};
  try {
    thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
  return {};
}

// Must not be called from the worker thread, which cannot join itself. The worker uses this object
// through a raw pointer, so the destructor relies on the join here before the members go away.
// Repeated calls are harmless.
void CodexMonitor::stop() {
  watcher_.reset();  // no notice arrives after this
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void CodexMonitor::run(std::stop_token stop) {
  // Linux allows 15 characters plus the terminator and refuses longer names. The copy into a
  // string supplies the terminator that a string_view lacks.
  const std::string name(kCodexMonitorThreadName.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), name.c_str());
  for (;;) {
    auto notice = queue_->pop(stop, std::nullopt);
    if (!notice) return;  // only a stop ends the wait
    on_notice(*notice);
  }
}

Result<std::shared_ptr<CodexMonitor>> start_codex_monitor(
    const platform::KnownFolders& folders, platform::DirectoryWatcherFactory& watchers, CodexMonitorServices services,
    const std::function<std::chrono::system_clock::time_point()>& clock) {
  auto home = codex_home_dir(folders);
  // No home, or no folder to watch further down, is a success with a null pointer, so callers must
  // test the pointer as well as the result.
  if (!home) return std::shared_ptr<CodexMonitor>();
  std::vector<fs::path> watched;
  for (const char* name : {"sessions", "archived_sessions"}) {
    std::error_code ec;
    fs::path folder = *home / name;
    if (fs::is_directory(folder, ec)) watched.push_back(std::move(folder));
  }
  if (watched.empty()) return std::shared_ptr<CodexMonitor>();
  auto monitor = std::make_shared<CodexMonitor>(*home, std::move(services));
  // The order matters. Watching comes first so that changes made during the bootstrap are queued,
  // and the thread starts last so that bootstrap and on_notice do not work on the same cursors at
  // once.
  if (auto st = monitor->watch(watchers, watched); !st) return std::unexpected(st.error());
  monitor->bootstrap(clock());
  if (auto st = monitor->start_thread(); !st) return std::unexpected(st.error());
  return monitor;
}

}  // namespace quillmoth::monitors
