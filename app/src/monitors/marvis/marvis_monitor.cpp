#include "monitors/marvis/marvis_monitor.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/util/log.h"
#include "tasks/tasks.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// A root or an empty path has no parent.
std::optional<fs::path> parent_of(const fs::path& p) {
  if (p.empty() || !p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

Clock::time_point marvis_back_by(Clock::time_point now, Clock::duration d) {
  return now.time_since_epoch() >= d ? now - d : now;
}

// Marvis's commits always write the database or its write-ahead file. The shared-memory
// file is written through a mapping, which sends no notice; what notices it does send come
// from connections opening it, this monitor's own passes included, and counting those would
// make every pass ask for the next one.
bool is_database_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name == "data.db" || name == "data.db-wal";
}

bool is_marvis_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

void set_status(const MarvisMonitorServices& s, std::string_view state, std::string_view message) {
  if (s.set_status) s.set_status(state, message);
}

}  // namespace

Result<MarvisPaths> marvis_monitor_paths(const platform::KnownFolders& folders) {
  auto file = marvis_home_dir(folders);
  if (!file) return fail("无法定位 Marvis 数据目录");
  auto db_folder = parent_of(*file);
  if (!db_folder) return fail("Marvis 数据库路径无效");
  auto marvis_folder = parent_of(*db_folder);
  if (!marvis_folder) return fail("Marvis 数据目录无效");
  auto above = parent_of(*marvis_folder);
  if (!above) return fail("用户目录无效");
  return MarvisPaths{*file, *db_folder, *marvis_folder, *above};
}

Status poll_marvis_database(const MarvisMonitorServices& services, const fs::path& database_file,
                            MarvisMonitorState& state, MarvisSkippedRows& skipped) {
  auto changes = read_marvis_changes(database_file, state, skipped);
  if (!changes) return std::unexpected(changes.error());
  const bool switch_on = services.marvis_switch_on && services.marvis_switch_on();
  bool tasks_changed = false;
  bool usage_changed = false;
  std::optional<std::string> usage_error;
  const bool ran = services.with_store && services.with_store([&](TaskStore& store) {
    if (switch_on) {
      for (const MarvisLifecycleEvent& e : changes->events) {
        TaskEvent event = to_marvis_task_event(e);
        auto applied = apply_task_event(store, event);
        if (!applied) {
          log::warn(kMarvisLogTarget, "Marvis event insert failed", {{"event_id", event.event_id}, {"error", applied.error()}});
        } else if (*applied) {
          tasks_changed = true;
        }
      }
    }
    for (const UsageRecord& record : changes->usage) {
      auto inserted = insert_usage_record(store, record);
      if (!inserted) {
        usage_error = inserted.error().text();
        return;
      }
      if (*inserted) usage_changed = true;
    }
  });
  if (!ran) return fail(std::string(kMarvisStoreNotReady));
  // Events applied before a failed usage write are on the panel at once, not only after
  // some later change.
  if (tasks_changed && services.broadcast_task_list) services.broadcast_task_list();
  if (usage_error) return fail(*usage_error);
  if (usage_changed && services.usage_updated) services.usage_updated();
  return {};
}

MarvisMonitor::MarvisMonitor(MarvisPaths paths, MarvisMonitorServices services,
                             platform::DirectoryWatcherFactory& watchers, SteadyClock clock)
    : paths_(std::move(paths)), services_(std::move(services)), watchers_(watchers), clock_(std::move(clock)) {}

MarvisMonitor::~MarvisMonitor() { stop(); }

bool MarvisMonitor::database_exists() const {
  std::error_code ec;
  return fs::is_regular_file(paths_.database_file, ec);
}

Status MarvisMonitor::watch() {
  auto created = watchers_.create(NoticeQueue::feeder(queue_), std::chrono::milliseconds(500), kMarvisWatchThreadName);
  if (!created) return std::unexpected(created.error());
  fs::path target = is_marvis_dir(paths_.database_folder) ? paths_.database_folder
                    : is_marvis_dir(paths_.marvis_folder) ? paths_.marvis_folder
                                                   : paths_.folder_above;
  if (auto st = (*created)->watch(target, false); !st) return st;
  watcher_ = std::move(*created);
  watch_target_ = std::move(target);
  return {};
}

void MarvisMonitor::begin(Clock::time_point now) {
  watching_db_folder_ = watch_target_ == paths_.database_folder;
  state_ = MarvisMonitorState{};
  pass_pending_ = database_exists();
  last_pass_at_ = marvis_back_by(now, kMarvisPassSpacing);
  last_folder_check_at_ = marvis_back_by(now, kMarvisFolderCheck);
}

void MarvisMonitor::on_notice(const platform::ChangeNotice& notice) {
  if (notice.error) {
    log::warn(kMarvisLogTarget, "Marvis watcher error", {{"error", *notice.error}});
    set_status(services_, "error", kMarvisStatusWatcherFailed);
    pass_pending_ = true;
    return;
  }
  // A closed file is an access, not a change: the pass's own read-only connection closes
  // the shared-memory and write-ahead files it opened for writing, and counting that would
  // make every pass ask for the next one.
  if (notice.kind == platform::ChangeKind::access || notice.kind == platform::ChangeKind::other ||
      notice.kind == platform::ChangeKind::close_write) {
    return;
  }
  if (!watching_db_folder_) {
    pass_pending_ = changed_since_pass_ = true;
    return;
  }
  for (const fs::path& p : notice.paths) {
    if (is_database_name(p)) {
      pass_pending_ = changed_since_pass_ = true;
      return;
    }
  }
}

void MarvisMonitor::on_tick(Clock::time_point now) {
  if (!watching_db_folder_ && now - last_folder_check_at_ >= kMarvisFolderCheck) {
    last_folder_check_at_ = now;
    // A new watcher replaces the old one, which stops with it; when the new watch fails
    // the old one stays and the move is tried a second later.
    auto move_watch = [&](const fs::path& target) {
      auto created = watchers_.create(NoticeQueue::feeder(queue_), std::chrono::milliseconds(500), kMarvisWatchThreadName);
      if (!created || !(*created)->watch(target, false)) return false;
      watcher_ = std::move(*created);
      watch_target_ = target;
      return true;
    };
    if (is_marvis_dir(paths_.database_folder)) {
      if (move_watch(paths_.database_folder)) watching_db_folder_ = true;
      pass_pending_ = true;
    } else if (watch_target_ != paths_.marvis_folder && is_marvis_dir(paths_.marvis_folder)) {
      // The database folder will appear inside the Marvis folder, where the folder above
      // sees nothing: watch there, and look once more for a folder made meanwhile.
      move_watch(paths_.marvis_folder);
      pass_pending_ = true;
    } else if (!database_exists()) {
      pass_pending_ = false;  // the change was not Marvis's: sleep until the next notice
    }
  }
  const bool exists = database_exists();
  if (pass_pending_ && exists && now - last_pass_at_ >= kMarvisPassSpacing) {
    MarvisMonitorState before = state_;
    const bool after_change = std::exchange(changed_since_pass_, false);
    auto st = poll_marvis_database(services_, paths_.database_file, state_, skipped_);
    last_pass_at_ = now;
    if (st) {
      set_status(services_, "watching", kMarvisStatusWatching);
      // Marvis's write is announced when its pages reach the write-ahead file, before the
      // commit is visible to readers; one more pass a spacing later sees what this one
      // may have missed, which no further notice would announce.
      pass_pending_ = after_change || changed_since_pass_;
    } else {
      state_ = std::move(before);  // the failed pass leaves no trace; its rows come again
      set_status(services_, "error", kMarvisStatusPassFailed);
      log::debug(kMarvisLogTarget, "Marvis database read deferred", {{"error", st.error()}});
    }
  }
  if (!exists) set_status(services_, "missing", kMarvisStatusMissing);
}

std::optional<Clock::time_point> MarvisMonitor::next_tick_at() const {
  std::optional<Clock::time_point> at;
  auto earliest = [&](Clock::time_point t) {
    if (!at || t < *at) at = t;
  };
  if (pass_pending_ && database_exists()) earliest(last_pass_at_ + kMarvisPassSpacing);
  if (pass_pending_ && !watching_db_folder_) earliest(last_folder_check_at_ + kMarvisFolderCheck);
  return at;
}

Status MarvisMonitor::start_thread() {
  NoticeHandlers handlers;
  handlers.first = [this] {
    begin(clock_());
    on_tick(clock_());
  };
  // The wait ends at the next tick with work (measured on the monitor's clock), or only
  // with a notice when there is none.
  handlers.deadline = [this]() -> std::optional<NoticeHandlers::TimePoint> {
    auto at = next_tick_at();
    if (!at) return std::nullopt;
    const auto wait = std::max<Clock::duration>(Clock::duration::zero(), *at - clock_());
    return std::chrono::steady_clock::now() + wait;
  };
  handlers.on_notice = [this](const platform::ChangeNotice& notice) { on_notice(notice); };
  handlers.after = [this] { on_tick(clock_()); };
  return thread_.start_notices(kMarvisMonitorThreadName, queue_, std::move(handlers));
}

void MarvisMonitor::stop() {
  thread_.stop();
  watcher_.reset();
}

Result<std::unique_ptr<MarvisMonitor>> start_marvis_monitor(const platform::KnownFolders& folders,
                                                            platform::DirectoryWatcherFactory& watchers,
                                                            MarvisMonitorServices services, SteadyClock clock) {
  auto paths = marvis_monitor_paths(folders);
  if (!paths) return std::unexpected(paths.error());
  auto monitor = std::make_unique<MarvisMonitor>(std::move(*paths), std::move(services), watchers, std::move(clock));
  if (auto st = monitor->watch(); !st) return std::unexpected(st.error());
  if (auto st = monitor->start_thread(); !st) return std::unexpected(st.error());
  return monitor;
}

}  // namespace quillmoth::monitors
