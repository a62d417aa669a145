/*
 * Follows WorkBuddy's transcript files and turns what they say about turns into task events. Each
 * file has a cursor in WorkBuddyCursors, which a read takes out, moves forward and puts back. At
 * start the existing files are read quietly to set the cursors; after that, notices from the
 * watcher lead to live reads on the monitor's thread. A completion is held in its cursor until it
 * has settled, and only then becomes an event. Events of all three routes leave through
 * apply_workbuddy_records.
 */
#include "monitors/workbuddy/workbuddy_monitor.h"

#include "base/util/log.h"
#include "tasks/agent_homes.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// True for an empty text as well, so the caller checks the length first.
bool all_hex(std::string_view s) {
  for (char c : s)
    if (!is_hex(c)) return false;
  return true;
}

bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Only `s` is folded to lower case, so `prefix` must be given in lower case.
bool starts_with_ascii_nocase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// Tells the written forms apart by length: 32 for bare hex digits, 38 for the 36-character form in
// braces, 45 for that form after the 9 characters of "urn:uuid:". Any other text must be the
// hyphenated form itself.
bool is_uuid_text(std::string_view text) {
  if (text.size() == 32) return all_hex(text);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') return is_hyphenated_uuid(text.substr(1, 36));
  constexpr std::string_view kUrn = "urn:uuid:";
  if (text.size() == kUrn.size() + 36 && starts_with_ascii_nocase(text, kUrn)) {
    return is_hyphenated_uuid(text.substr(kUrn.size()));
  }
  return is_hyphenated_uuid(text);
}

// The name is tested before the disk is touched, so unrelated files cost no status call. A path
// that no longer exists gives false, as does a folder with a fitting name.
bool is_workbuddy_transcript(const fs::path& path) {
  std::string name = path.filename().string();
  auto dot = name.rfind('.');
  // A name whose only "." is its first character has no extension.
  if (dot == std::string::npos || dot == 0) return false;
  if (std::string_view(name).substr(dot + 1) != "jsonl") return false;
  if (!is_uuid_text(std::string_view(name).substr(0, dot))) return false;
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

// Looks at the folder's direct entries only and appends to `out`. A folder that cannot be opened
// adds nothing, and an error midway keeps what was found so far.
void scan_workbuddy_project_sessions(std::vector<fs::path>& out, const fs::path& project_folder) {
  std::error_code ec;
  fs::directory_iterator it(project_folder, ec), end;
  if (ec) return;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    if (is_workbuddy_transcript(it->path())) out.push_back(it->path());
  }
}

// A file whose time cannot be read or lies in the future counts as stale, so bootstrap does not
// announce its open turn as running. A file exactly kWorkBuddyStaleAge old is not yet stale.
bool is_stale_workbuddy_transcript(const fs::path& path, std::chrono::system_clock::time_point now) {
  std::error_code ec;
  auto written = fs::last_write_time(path, ec);
  if (ec) return true;
  auto modified = std::chrono::file_clock::to_sys(written);
  if (modified > now) return true;
  return now - modified > kWorkBuddyStaleAge;
}

// Removes the cursor, so the file can be read without holding the lock; an unknown path gets a new
// one. Until put() returns it, settle() and any_pending() do not see it, and a caller that forgets
// put() loses the file's position.
WorkBuddyCursor WorkBuddyCursors::take(const fs::path& path) {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(path);
  if (it == cursors_.end()) return WorkBuddyCursor{};
  WorkBuddyCursor cursor = std::move(it->second);
  cursors_.erase(it);
  return cursor;
}

void WorkBuddyCursors::put(const fs::path& path, WorkBuddyCursor cursor) {
  std::lock_guard lock(mutex_);
  cursors_.insert_or_assign(path, std::move(cursor));
}

std::optional<WorkBuddyCursor> WorkBuddyCursors::find(const fs::path& path) const {
  std::lock_guard lock(mutex_);
  auto it = cursors_.find(path);
  if (it == cursors_.end()) return std::nullopt;
  return it->second;
}

std::size_t WorkBuddyCursors::size() const {
  std::lock_guard lock(mutex_);
  return cursors_.size();
}

bool WorkBuddyCursors::any_pending() const {
  std::lock_guard lock(mutex_);
  for (const auto& [path, cursor] : cursors_) {
    if (cursor.pending_completion) return true;
  }
  return false;
}

// With a settle time of 1000 ms, a completion noted 400 ms ago is left alone and one noted 1000 ms
// ago is taken. The records are collected and returned so that the caller applies them after the
// lock is released.
std::vector<WorkBuddyCursors::Settled> WorkBuddyCursors::settle(MonotonicTime now, std::chrono::milliseconds settle) {
  std::vector<Settled> out;
  std::lock_guard lock(mutex_);
  for (auto& [path, cursor] : cursors_) {
    if (!cursor.pending_completion || now - cursor.pending_completion->noted_at < settle) continue;
    if (auto record = settle_workbuddy_completion(cursor)) {
      out.push_back({cursor.session_id, cursor.working_directory, std::move(*record)});
    }
  }
  return out;
}

WorkBuddyMonitor::WorkBuddyMonitor(fs::path projects_dir, WorkBuddyMonitorServices services, SteadyClock steady,
                                   WallClock wall)
    : projects_(std::move(projects_dir)),
      services_(std::move(services)),
      steady_(std::move(steady)),
      wall_(std::move(wall)) {}

// The thread's handlers hold a bare `this`, so the thread has to end before the members go.
WorkBuddyMonitor::~WorkBuddyMonitor() { stop(); }

Status WorkBuddyMonitor::watch(platform::DirectoryWatcherFactory& watchers) {
  auto watcher = watchers.create(NoticeQueue::feeder(queue_), kWorkBuddyWatchPollInterval, kWorkBuddyWatchThreadName);
  if (!watcher) return fail(watcher.error());
  // The watcher is kept only once it watches; on failure it is destroyed here and watcher_ stays
  // as it was.
  if (auto st = (*watcher)->watch(projects_, true); !st) return st;
  watcher_ = std::move(*watcher);
  return {};
}

// Brings each cursor up to the present without replaying old turns: the records of the quiet reads
// are ignored, and only the cursor's state counts. It runs before the thread starts.
void WorkBuddyMonitor::bootstrap() {
  std::vector<fs::path> transcripts;
  {
    std::error_code ec;
    fs::directory_iterator it(projects_, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      // An error of its own, so an entry that cannot be examined is passed over without ending the
      // walk.
      std::error_code dir_ec;
      if (fs::is_directory(it->path(), dir_ec)) scan_workbuddy_project_sessions(transcripts, it->path());
    }
  }
  const auto now = wall_();
  for (const fs::path& path : transcripts) {
    bool stale = is_stale_workbuddy_transcript(path, now);
    WorkBuddyCursor cursor;
    WorkBuddyRead read = reader_(path, cursor, WorkBuddyReadMode::quiet, steady_());
    if (read.error) {
      log::debug(kWorkBuddyMonitorLogTarget, "WorkBuddy bootstrap read skipped",
                 {{"error", *read.error}, {"file", path.string()}});
      // No cursor is stored, so the next notice for this file starts with a new one.
      continue;
    }
    if (cursor.pending_completion) {
      // The last answer reported completion: that turn counts as finished.
      cursor.pending_completion.reset();
      // With both cleared, the flush finds nothing to settle and the old turn makes no event.
      cursor.open_turn.reset();
    } else if (cursor.open_turn && !stale) {
      // A turn still open in a recently written file is announced as started: turn "t1" gets the
      // event id "t1-bootstrap". In a stale file the turn stays in the cursor without an event.
      const WorkBuddyTurn& turn = *cursor.open_turn;
      apply_workbuddy_records(cursor.session_id, cursor.working_directory,
                              {turn.turn_id + "-bootstrap", turn.started_at, turn.turn_id, turn.title, std::nullopt,
                               WorkBuddyTurnKind::started});
    }
    cursors_.put(path, std::move(cursor));
  }
}

void WorkBuddyMonitor::on_notice(const platform::ChangeNotice& notice, MonotonicTime now) {
  if (notice.error) {
    log::warn(kWorkBuddyMonitorLogTarget, "WorkBuddy watcher error", {{"error", *notice.error}});
    return;
  }
  using platform::ChangeKind;
  switch (notice.kind) {
    case ChangeKind::any:
    case ChangeKind::create:
    case ChangeKind::modify:
    case ChangeKind::rename_to:
    case ChangeKind::rename_from:
      // A rename's old path is let through too; is_workbuddy_transcript drops it below if nothing
      // is there any more.
      break;
    default:
      return;
  }
  for (const fs::path& path : notice.paths) {
    if (is_workbuddy_transcript(path)) read_workbuddy_transcript(path, now);
  }
}

void WorkBuddyMonitor::read_workbuddy_transcript(const fs::path& path, MonotonicTime now) {
  WorkBuddyCursor cursor = cursors_.take(path);
  WorkBuddyRead read = reader_(path, cursor, WorkBuddyReadMode::live, now);
  if (read.error) {
    log::debug(kWorkBuddyMonitorLogTarget, "WorkBuddy JSONL read deferred",
               {{"error", *read.error}, {"file", path.string()}});
  }
  // The cursor has moved past the lines read before an error too: their records are
  // applied now, or they would never come back.
  for (const WorkBuddyTurnRecord& record : read.records) {
    // The session id and folder are read from the cursor after the read, so values found by that
    // read already count.
    apply_workbuddy_records(cursor.session_id, cursor.working_directory, record);
  }
  cursors_.put(path, std::move(cursor));
}

void WorkBuddyMonitor::flush_settled_workbuddy_turns(MonotonicTime now) {
  for (const auto& settled : cursors_.settle(now, kWorkBuddySettleTime)) {
    apply_workbuddy_records(settled.session_id, settled.working_directory, settled.record);
  }
}

// Without a switch function the monitor counts as off. Records met while it is off or before a
// session id is known are dropped for good, since the cursor has moved on regardless. An empty
// outcome ends quietly, an error is logged, and a true value has the task list broadcast.
void WorkBuddyMonitor::apply_workbuddy_records(const std::optional<std::string>& session_id,
                                               const std::optional<std::string>& working_directory,
                                               const WorkBuddyTurnRecord& record) {
  if (!services_.workbuddy_switch_on || !services_.workbuddy_switch_on()) return;
  if (!session_id) return;
  TaskEvent event = workbuddy_task_event(*session_id, working_directory, record);
  if (!services_.apply_event) return;
  auto outcome = services_.apply_event(event);
  if (!outcome) return;
  if (!*outcome) {
    log::warn(kWorkBuddyMonitorLogTarget, "WorkBuddy monitor event failed",
              {{"error", outcome->error()}, {"event_id", event.event_id}});
    return;
  }
  if (**outcome && services_.broadcast_task_list) services_.broadcast_task_list();
}

Status WorkBuddyMonitor::start_thread() {
  NoticeHandlers handlers;
  // While a completion waits to settle the thread looks again every 250 ms; with none
  // it sleeps until a transcript changes.
  handlers.deadline = [this]() -> std::optional<NoticeHandlers::TimePoint> {
    if (!cursors_.any_pending()) return std::nullopt;
    return std::chrono::steady_clock::now() + kWorkBuddyReceiveDeadline;
  };
  // Reading and settling both take their time from steady_, because settle() subtracts the time a
  // completion was noted from the time it is given.
  handlers.on_notice = [this](const platform::ChangeNotice& notice) { on_notice(notice, steady_()); };
  handlers.after = [this] { flush_settled_workbuddy_turns(steady_()); };
  return thread_.start_notices(kWorkBuddyMonitorThreadName, queue_, std::move(handlers));
}

void WorkBuddyMonitor::stop() {
  watcher_.reset();  // no notice arrives after this
  thread_.stop();
}

// A missing projects folder is no error: the result is a null pointer, which means there is
// nothing to watch.
Result<std::shared_ptr<WorkBuddyMonitor>> start_workbuddy_monitor(const platform::KnownFolders& folders,
                                                                  platform::DirectoryWatcherFactory& watchers,
                                                                  WorkBuddyMonitorServices services) {
  auto projects = workbuddy_projects_dir(folders);
  if (!projects) return std::shared_ptr<WorkBuddyMonitor>();
  std::error_code ec;
  if (!fs::is_directory(*projects, ec)) return std::shared_ptr<WorkBuddyMonitor>();
  auto monitor = std::make_shared<WorkBuddyMonitor>(*projects, std::move(services));
  // Watching begins before bootstrap so that a change made during it is not missed; its notice
  // waits in the queue until the thread starts. Starting the thread last leaves bootstrap alone
  // with the cursors. If a step fails, the monitor is destroyed on return, which stops it.
  if (auto st = monitor->watch(watchers); !st) return std::unexpected(st.error());
  monitor->bootstrap();
  if (auto st = monitor->start_thread(); !st) return std::unexpected(st.error());
  return monitor;
}

}  // namespace quillmoth::monitors
