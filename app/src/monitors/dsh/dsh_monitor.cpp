/*
 * Turns the session cache file of another program into task events. A directory watcher feeds
 * change notices into a queue; on the monitor's thread a relevant notice only marks a pass as
 * pending, and a later tick runs it. The pass parses the file into one signal per session,
 * compares each with the snapshot kept from the pass before, and applies the resulting events to
 * the task store. watch() must come before start_thread(), because begin() works from the folder
 * that watch() chose.
 */
#include "monitors/dsh/dsh_monitor.h"

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/timestamps.h"
#include "base/util/regular_file_read.h"
#include "base/util/log.h"
#include "monitors/display_text.h"
#include "tasks/tasks.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Does not step back past the clock's epoch, which may be as recent as system start. With the
// clock at 0.4 s and a step of 1 s it returns now, so the first pass then waits its full spacing.
Clock::time_point back_by(Clock::time_point now, Clock::duration d) {
  return now.time_since_epoch() >= d ? now - d : now;
}

// A whole number within the signed 64-bit range; 0 for anything else.
std::int64_t whole_number(const Json* v) {
  if (!v) return 0;
  // is_number_integer also holds for unsigned values, which is how the parser stores non-negative
  // literals. Those must take the branch below, where a value above the signed maximum becomes 0
  // instead of wrapping to a negative number.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    return u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(u) : 0;
  }
  return 0;
}

// Null means that the value is no object or lacks the name; a member holding JSON null still gives
// a pointer. The pointer leads into the document and lasts only as long as it does.
const Json* member(const Json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

std::string_view short_kind_name(TaskEventKind kind) {
  std::string_view name = task_event_kind_name(kind);
  if (name.starts_with("task.")) name.remove_prefix(5);
  return name;
}

// Compares the text of the paths without touching the disk: "/a/./b" equals "/a/b", but a symbolic
// link does not equal its target.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

// The error_code overload makes a missing or unreadable path false where the other one could
// throw.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Compares a session with its last snapshot and names the one event the change is worth, or none.
// A session first seen idle gives nothing, so work that ended before the first pass is not
// reported.
std::optional<TaskEventKind> decide(const DshSessionSignal& signal, const DshSessionSnapshot* snapshot) {
  const DshSessionStatus now = signal.status();
  if (!snapshot) {
    if (now == DshSessionStatus::running) return TaskEventKind::started;
    if (now == DshSessionStatus::waiting) return TaskEventKind::waiting;
    return std::nullopt;
  }
  // The sequence number has to grow: a cache read again at seq 7 after a snapshot at seq 7 yields
  // no event.
  if (signal.seq <= snapshot->seq) return std::nullopt;
  switch (snapshot->status) {
    case DshSessionStatus::idle:
      if (now == DshSessionStatus::running) return TaskEventKind::started;
      if (now == DshSessionStatus::waiting) return TaskEventKind::waiting;
      return std::nullopt;
    case DshSessionStatus::waiting:
      if (now == DshSessionStatus::running) return TaskEventKind::progress;
      if (now == DshSessionStatus::idle) return TaskEventKind::completed;
      return std::nullopt;
    case DshSessionStatus::running:
      if (now == DshSessionStatus::running) {
        if (signal.steps > snapshot->steps && !snapshot->progress_reported) return TaskEventKind::progress;
        return std::nullopt;
      }
      if (now == DshSessionStatus::waiting) return TaskEventKind::waiting;
      // Only idle is left at this point, so a running session that turned idle has completed.
      return TaskEventKind::completed;
  }
  return std::nullopt;
}

Result<Json> read_cache(const fs::path& path) {
  // DSH Desktop's file: a named pipe or a device in its place must not hold the thread,
  // and a sparse file of gigabytes is no cache to take into memory.
  auto bytes = read_regular_file(path, kMaxDshCacheBytes, "DSH 会话缓存");
  if (!bytes) {
    const FileReadError& e = bytes.error();
    const std::string context = fmt::format("cannot open {}: ", path.string());
    if (e.error_number != 0) return fail(Error::from_errno(e.error_number, context));
    return fail(Error(context + e.reason, ErrorKind::refused));
  }
  // A parse error becomes an ordinary failure, so a file caught half written leaves the pass
  // pending in on_tick and is read again.
  try {
    return Json::parse(*bytes);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

// An open step outranks the waiting flag: a session with both an open step and pending calls
// counts as running.
DshSessionStatus DshSessionSignal::status() const {
  if (open_step) return DshSessionStatus::running;
  if (waiting) return DshSessionStatus::waiting;
  return DshSessionStatus::idle;
}

// The environment variable wins over the application data folder and is taken as it stands;
// start_dsh_monitor checks that the folder exists.
std::optional<fs::path> dsh_home_dir(const platform::KnownFolders& folders) {
  if (auto value = folders.env("DSH_HOME")) return fs::path(*value);
  if (auto roaming = folders.roaming_app_data()) return *roaming / "dsh-desktop" / "harness";
  return std::nullopt;
}

std::optional<fs::path> dsh_session_cache_path(const platform::KnownFolders& folders) {
  auto home = dsh_home_dir(folders);
  if (!home) return std::nullopt;
  return *home / "storages" / std::string(kDshCacheFileName);
}

std::optional<DshSessionSignal> parse_dsh_session(const std::string& key, const Json& value) {
  const Json* rows = member(value, "rows");
  if (!rows || !rows->is_object()) return std::nullopt;
  DshSessionSignal s;
  s.key = key;
  std::optional<std::string> raw_title;
  for (const auto& [row_key, row] : rows->items()) {
    // Taken from each row before any is skipped, so rows without a value count too. Rows at 3, 9
    // and 5 give the session 9.
    s.seq = std::max(s.seq, whole_number(member(row, "seq")));
    const Json* val = member(row, "val");
    if (!val) continue;
    if (row_key == "plan") {
      if (const Json* active = member(*val, "active"); active && active->is_boolean() && active->get<bool>()) {
        s.waiting = true;
      }
      if (const Json* wanted = member(*val, "wanted"); wanted && !wanted->is_null()) s.waiting = true;
    } else if (row_key == "title") {
      raw_title = val->is_string() ? std::optional<std::string>(val->get<std::string>()) : std::nullopt;
    } else if (row_key == "sessionStats") {
      s.steps = whole_number(member(*val, "steps"));
      if (const Json* open = member(*val, "openStep"); open && open->is_object()) s.open_step = true;
      if (const Json* calls = member(*val, "pendingCalls"); calls && calls->is_object() && !calls->empty()) {
        s.waiting = true;
      }
    }
  }
  // A session with no sequence number, steps or activity is dropped even if it has a title.
  if (s.seq == 0 && s.steps == 0 && !s.open_step && !s.waiting) return std::nullopt;
  // A title that is missing, not a string or blank after collapsing falls back to the default.
  s.title = (raw_title ? collapse_display_text(*raw_title, 80) : std::nullopt).value_or(std::string(kDshDefaultTitle));
  return s;
}

// An entry that cannot be used is left out without losing the others. The JSON object iterates in
// key order, so signals, and the events made from them, come sorted by session key.
std::vector<DshSessionSignal> parse_dsh_cache_entries(const Json& sessions) {
  std::vector<DshSessionSignal> out;
  if (!sessions.is_object()) return out;
  for (const auto& [key, value] : sessions.items()) {
    if (auto signal = parse_dsh_session(key, value)) out.push_back(std::move(*signal));
  }
  return out;
}

std::vector<TaskEvent> dsh_session_events(const std::vector<DshSessionSignal>& signals, DshMonitorState& state,
                                          const std::string& occurred_at) {
  std::vector<TaskEvent> events;
  for (const DshSessionSignal& signal : signals) {
    auto it = state.find(signal.key);
    const DshSessionSnapshot* before = it == state.end() ? nullptr : &it->second;
    auto kind = decide(signal, before);
    if (kind) {
      TaskEvent e;
      // Built from key, number and kind with no time in it, so the same change seen again after a
      // restart gets the same id. Session "s1" at seq 12 with the kind name "task.started" gives
      // "dsh-desktop:s1:12:started".
      e.event_id = "dsh-desktop:" + signal.key + ":" + std::to_string(signal.seq) + ":" + std::string(short_kind_name(*kind));
      e.task_id = signal.key;
      e.occurred_at = occurred_at;
      e.kind = *kind;
      e.source = TaskSource::dsh_desktop;
      if (!signal.key.empty()) e.session_id = signal.key;
      e.title = signal.title;
      events.push_back(std::move(e));
    }
    // Must be worked out before the assignment below, which overwrites the snapshot that before
    // points to. The flag is carried forward, so a growing step count is reported once per session
    // until the state is cleared; going from waiting to running still gives progress each time.
    const bool reported = (before && before->progress_reported) || kind == TaskEventKind::progress;
    state[signal.key] = DshSessionSnapshot{signal.steps, signal.seq, signal.status(), reported};
  }
  return events;
}

Status sync_dsh_sessions(const DshMonitorServices& services, const fs::path& cache_path, DshMonitorState& state) {
  auto doc = read_cache(cache_path);
  // Returning here leaves the state untouched, so the next successful read compares against the
  // last good one.
  if (!doc) return std::unexpected(doc.error());
  static const Json kNoSessions = Json::object();
  const Json* tables = member(*doc, "tables");
  const Json* sessions = tables ? member(*tables, "sessions") : nullptr;
  auto signals = parse_dsh_cache_entries(sessions ? *sessions : kNoSessions);
  const std::string now = format_rfc3339_ms(services.now ? services.now() : std::chrono::system_clock::now());
  auto events = dsh_session_events(signals, state, now);
  if (events.empty()) return {};
  // The snapshots have already moved on, so changes seen while the switch is off are consumed and
  // are not reported when it is turned on later.
  if (!services.dsh_switch_on || !services.dsh_switch_on()) return {};
  bool changed = false;
  if (services.with_store) {
    (void)services.with_store([&](TaskStore& store) {
      for (const TaskEvent& e : events) {
        auto applied = apply_task_event(store, e);
        if (!applied) {
          // One failed event is logged and the loop goes on, so it does not hold back the events
          // after it.
          log::warn(kDshLogTarget, "DSH event insert failed", {{"event_id", e.event_id}, {"error", applied.error()}});
        } else if (*applied) {
          changed = true;
        }
      }
    });
  }
  // Sent after the store callback has returned, and only if an event changed something, so
  // repeated passes do not disturb listeners.
  if (changed && services.broadcast_task_list) services.broadcast_task_list();
  return {};
}

// Members are initialised in the order the class declares them, so home_ must stay declared before
// storages_, and storages_ before cache_path_, since each is built from the one before.
DshMonitor::DshMonitor(fs::path home, DshMonitorServices services, platform::DirectoryWatcherFactory& watchers)
    : home_(std::move(home)),
      storages_(home_ / "storages"),
      cache_path_(storages_ / std::string(kDshCacheFileName)),
      services_(std::move(services)),
      watchers_(watchers) {}

DshMonitor::~DshMonitor() { stop(); }

Status DshMonitor::watch() {
  auto created = watchers_.create(NoticeQueue::feeder(queue_), std::chrono::milliseconds(500), kDshWatchThreadName);
  if (!created) return std::unexpected(created.error());
  // The storages folder may not exist yet; the home folder is then watched in its place until
  // on_tick can move the watch.
  fs::path target = is_dir(storages_) ? storages_ : home_;
  if (auto st = (*created)->watch(target, false); !st) return st;
  // The members are set only once the watch has succeeded, so a failure leaves them as they were.
  watcher_ = std::move(*created);
  watch_target_ = std::move(target);
  return {};
}

void DshMonitor::begin(Clock::time_point now) {
  watching_storages_ = same_path(watch_target_, storages_);
  state_.clear();
  // A cache already on disk brings no notice, so it is marked for a first pass here. The two times
  // below are set back by a full interval so that the pass and the folder check need not wait.
  pending_ = is_regular(cache_path_);
  last_sync_ = back_by(now, kDshPassSpacing);
  last_check_ = back_by(now, kDshFolderCheck);
}

void DshMonitor::on_notice(const platform::ChangeNotice& notice) {
  if (notice.error) {
    log::warn(kDshLogTarget, "DSH watcher error", {{"error", *notice.error}});
    return;
  }
  // A closed file is an access, not a change; the writer's data comes as modify or rename.
  if (notice.kind == platform::ChangeKind::access || notice.kind == platform::ChangeKind::other ||
      notice.kind == platform::ChangeKind::close_write) {
    return;
  }
  for (const fs::path& p : notice.paths) {
    // The cache is matched by file name alone. A notice for the storages folder itself counts too,
    // since the cache may have come with it.
    if (p.filename() == kDshCacheFileName || same_path(p, storages_)) {
      pending_ = true;
      return;
    }
  }
}

void DshMonitor::on_tick(Clock::time_point now) {
  if (!watching_storages_ && now - last_check_ >= kDshFolderCheck) {
    last_check_ = now;
    if (is_dir(storages_)) {
      // A new watcher on the storages folder replaces the old one, which stops with it;
      // when the new watch fails the old one stays and the move is tried a second later.
      auto created = watchers_.create(NoticeQueue::feeder(queue_), std::chrono::milliseconds(500), kDshWatchThreadName);
      if (created && (*created)->watch(storages_, false)) {
        watcher_ = std::move(*created);
        watch_target_ = storages_;
        watching_storages_ = true;
        // The cache may have been written before the new watch began, and no notice would tell of
        // it.
        pending_ = true;
      }
    }
  }
  if (!pending_) return;
  // The pass stays pending when the cache is missing or the last pass is too recent, so no change
  // is lost by waiting.
  if (!is_regular(cache_path_) || now - last_sync_ < kDshPassSpacing) return;
  auto st = sync_dsh_sessions(services_, cache_path_, state_);
  // Set after a failure as well, which keeps retries on an unreadable cache at the same spacing.
  last_sync_ = now;
  if (st) {
    pending_ = false;
  } else {
    log::debug(kDshLogTarget, "DSH session cache read deferred", {{"error", st.error()}});
  }
}

std::optional<Clock::time_point> DshMonitor::next_tick_at(Clock::time_point now) const {
  // The storages folder is looked for once a second until it is watched.
  if (!watching_storages_) return last_check_ + kDshFolderCheck;
  // A due pass over an existing cache runs at the next tick; with nothing due, or no
  // cache to read yet, only a notice brings work.
  if (pending_ && is_regular(cache_path_)) return now + kDshTick;
  return std::nullopt;
}

// The handlers hold a bare this, so the thread must end before the object does; the destructor
// sees to that through stop().
Status DshMonitor::start_thread() {
  NoticeHandlers handlers;
  handlers.first = [this] { begin(Clock::now()); };
  handlers.deadline = [this] { return next_tick_at(Clock::now()); };
  handlers.on_notice = [this](const platform::ChangeNotice& notice) { on_notice(notice); };
  handlers.after = [this] { on_tick(Clock::now()); };
  return thread_.start_notices(kDshMonitorThreadName, queue_, std::move(handlers));
}

// The thread goes first because on_tick may replace watcher_ on it; resetting the watcher earlier
// would touch the same pointer from two threads.
void DshMonitor::stop() {
  thread_.stop();
  watcher_.reset();
}

// A missing home folder is no error: the result is then a success holding a null pointer, which
// callers must check for. If a later step fails, the monitor is destroyed on return, which also
// stops its watcher.
Result<std::unique_ptr<DshMonitor>> start_dsh_monitor(const platform::KnownFolders& folders,
                                                      platform::DirectoryWatcherFactory& watchers,
                                                      DshMonitorServices services) {
  auto home = dsh_home_dir(folders);
  std::error_code ec;
  if (!home || !fs::exists(*home, ec)) return std::unique_ptr<DshMonitor>();
  auto monitor = std::make_unique<DshMonitor>(*home, std::move(services), watchers);
  if (auto st = monitor->watch(); !st) return std::unexpected(st.error());
  if (auto st = monitor->start_thread(); !st) return std::unexpected(st.error());
  return monitor;
}

}  // namespace quillmoth::monitors
