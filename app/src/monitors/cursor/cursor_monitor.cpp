#include "monitors/cursor/cursor_monitor.h"

#include <utility>

#include "base/timestamps.h"
#include "base/util/log.h"
#include "monitors/epoch_millis.h"
#include "tasks/task_reads.h"
#include "tasks/tasks.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;

bool is_cursor_state_db_event(const platform::ChangeNotice& notice) {
  using platform::ChangeKind;
  switch (notice.kind) {
    case ChangeKind::any:
    case ChangeKind::create:
    case ChangeKind::modify:
    case ChangeKind::rename_to:
    case ChangeKind::rename_from:
      break;
    default:
      return false;
  }
  for (const fs::path& path : notice.paths) {
    std::string name = path.filename().string();
    if (name == "state.vscdb" || name.starts_with("state.vscdb-")) return true;
  }
  return false;
}

std::optional<TaskEvent> cursor_completion_from_state(const TaskRecord& task,
                                                      const std::optional<CursorComposerState>& state) {
  if (!state) return std::nullopt;
  if (task.source != TaskSource::cursor) return std::nullopt;
  if (task.status != TaskStatus::running && task.status != TaskStatus::waiting) return std::nullopt;
  if (state->status != "completed") return std::nullopt;
  auto updated = parse_rfc3339_instant(task.updated_at);
  if (!updated) return std::nullopt;
  std::int64_t updated_ms =
      std::chrono::floor<std::chrono::milliseconds>(updated->time_since_epoch()).count();
  if (state->last_updated_at < updated_ms) return std::nullopt;
  auto occurred_at = epoch_millis_rfc3339(state->last_updated_at);
  if (!occurred_at) return std::nullopt;

  TaskEvent event;
  event.event_id = "cursor-state:" + task.id + ":" + state->latest_generation.value_or(*occurred_at) + ":completed";
  event.task_id = task.id;
  event.occurred_at = *occurred_at;
  event.kind = TaskEventKind::completed;
  event.source = TaskSource::cursor;
  event.generation_id = state->latest_generation;
  event.session_id = task.id;
  return event;
}

std::optional<TaskEvent> cursor_completion_event(const std::optional<fs::path>& db_path, const TaskRecord& task) {
  // Cheap checks first: a finished task needs no read of Cursor's database.
  if (task.source != TaskSource::cursor) return std::nullopt;
  if (task.status != TaskStatus::running && task.status != TaskStatus::waiting) return std::nullopt;
  return cursor_completion_from_state(task, read_cursor_composer_state(db_path, task.id));
}

std::vector<TaskEvent> map_cursor_composer_rows(const std::optional<fs::path>& db_path,
                                                const std::vector<TaskRecord>& tasks) {
  std::vector<TaskEvent> events;
  std::optional<CursorStateReader> reader;
  for (const TaskRecord& task : tasks) {
    if (task.source != TaskSource::cursor) continue;
    if (task.status != TaskStatus::running && task.status != TaskStatus::waiting) continue;
    if (!reader) reader.emplace(db_path);  // opened only when a task needs it
    if (reader->timed_out()) break;
    if (auto event = cursor_completion_from_state(task, reader->state(task.id))) events.push_back(std::move(*event));
  }
  return events;
}

Result<int> reconcile_cursor_lifecycle(const CursorMonitorServices& services, const std::optional<fs::path>& db_path) {
  Result<std::vector<TaskRecord>> active = std::vector<TaskRecord>{};
  if (!services.with_store([&](TaskStore& store) { active = list_active_tasks_by_source(store, TaskSource::cursor); })) {
    return 0;
  }
  if (!active) return std::unexpected(active.error());
  std::vector<TaskEvent> events = map_cursor_composer_rows(db_path, *active);
  if (events.empty()) return 0;

  int changed = 0;
  std::optional<std::string> failure;
  bool ran = services.with_store([&](TaskStore& store) {
    for (const TaskEvent& event : events) {
      auto outcome = apply_task_event(store, event);
      if (!outcome) {
        failure = outcome.error().text();
        return;
      }
      if (*outcome) ++changed;
    }
  });
  if (!ran) return 0;
  if (changed > 0) {
    log::info(kCursorMonitorLogTarget, "reconciled Cursor terminal lifecycle state",
              {{"changed", std::to_string(changed)}});
    if (services.broadcast_task_list) services.broadcast_task_list();
  }
  if (failure) return fail(*failure);
  return changed;
}

namespace {

// Lists the Cursor task ids under the store lock; none (not an error) without a store.
Result<std::optional<std::vector<std::string>>> cursor_task_ids(const CursorStoreAccess& with_store) {
  Result<std::vector<std::string>> ids = std::vector<std::string>{};
  if (!with_store([&](TaskStore& store) { ids = list_task_ids_by_source(store, TaskSource::cursor); })) {
    return std::optional<std::vector<std::string>>();
  }
  if (!ids) return std::unexpected(ids.error());
  return std::optional<std::vector<std::string>>(std::move(*ids));
}

// Applies `change` to each (id, value) under one hold of the store lock; the number that
// changed something, or the first store error.
template <class Change>
Result<int> apply_under_lock(const CursorStoreAccess& with_store,
                             const std::vector<std::pair<std::string, std::string>>& found, Change change) {
  if (found.empty()) return 0;
  Result<int> changed = 0;
  if (!with_store([&](TaskStore& store) {
        for (const auto& [id, value] : found) {
          Result<bool> done = change(store, id, value);
          if (!done) {
            changed = std::unexpected(done.error());
            return;
          }
          if (*done) ++*changed;
        }
      })) {
    return 0;
  }
  return changed;
}

// One start-up pass: the Cursor task ids under the store lock, then `read` for each from
// Cursor's database without it (until the reader's deadline or a busy database ends the
// pass), then `change` for each value found, under the lock again.
template <class Read, class Change>
Result<int> read_then_apply(const CursorStoreAccess& with_store, const std::optional<fs::path>& db_path,
                            std::chrono::milliseconds run_limit, Read read, Change change) {
  auto ids = cursor_task_ids(with_store);
  if (!ids) return std::unexpected(ids.error());
  if (!*ids || (*ids)->empty()) return 0;
  std::vector<std::pair<std::string, std::string>> found;
  CursorStateReader reader(db_path, run_limit);
  for (const std::string& id : **ids) {
    if (reader.timed_out()) break;
    if (auto value = read(reader, id)) found.emplace_back(id, std::move(*value));
  }
  return apply_under_lock(with_store, found, change);
}

CursorStoreAccess single_store(TaskStore& store) {
  return [&store](const std::function<void(TaskStore&)>& fn) {
    fn(store);
    return true;
  };
}

}  // namespace

Result<int> sync_cursor_task_titles(const CursorStoreAccess& with_store, const std::optional<fs::path>& db_path,
                                    std::chrono::milliseconds run_limit) {
  return read_then_apply(
      with_store, db_path, run_limit, [](CursorStateReader& reader, const std::string& id) { return reader.title(id); },
      [](TaskStore& store, const std::string& id, const std::string& title) {
        return update_task_title(store, id, title);
      });
}

Result<int> sync_cursor_task_titles(TaskStore& store, const std::optional<fs::path>& db_path) {
  return sync_cursor_task_titles(single_store(store), db_path);
}

Result<int> backfill_cursor_task_metadata(const CursorStoreAccess& with_store, const std::optional<fs::path>& db_path,
                                          std::chrono::milliseconds run_limit) {
  return read_then_apply(
      with_store, db_path, run_limit,
      [](CursorStateReader& reader, const std::string& id) -> std::optional<std::string> {
        auto state = reader.state(id);
        if (!state) return std::nullopt;
        return std::move(state->latest_generation);
      },
      [](TaskStore& store, const std::string& id, const std::string& generation) {
        return backfill_event_generation_id(store, id, generation);
      });
}

Result<int> backfill_cursor_task_metadata(TaskStore& store, const std::optional<fs::path>& db_path) {
  return backfill_cursor_task_metadata(single_store(store), db_path);
}

void CursorQuietPeriod::on_item(bool counts, TimePoint now) {
  if (deadline_ || counts) deadline_ = now + kCursorQuietPeriod;
}

bool CursorQuietPeriod::take_due(TimePoint now) {
  if (!deadline_ || now < *deadline_) return false;
  deadline_.reset();
  return true;
}

CursorMonitor::CursorMonitor(fs::path db_path, CursorMonitorServices services, SteadyClock clock)
    : db_path_(std::move(db_path)), services_(std::move(services)), clock_(std::move(clock)) {}

CursorMonitor::~CursorMonitor() { stop(); }

Status CursorMonitor::watch(platform::DirectoryWatcherFactory& watchers) {
  auto watcher = watchers.create(NoticeQueue::feeder(queue_), kCursorWatchPollInterval, kCursorWatchThreadName);
  if (!watcher) return fail(watcher.error());
  if (auto st = (*watcher)->watch(db_path_.parent_path(), false); !st) return st;
  watcher_ = std::move(*watcher);
  return {};
}

void CursorMonitor::on_notice(const platform::ChangeNotice& notice, CursorQuietPeriod::TimePoint now) {
  if (notice.error) {
    log::warn(kCursorMonitorLogTarget, "Cursor state watcher error", {{"error", *notice.error}});
    quiet_.on_item(false, now);
    return;
  }
  quiet_.on_item(is_cursor_state_db_event(notice), now);
}

bool CursorMonitor::on_tick(CursorQuietPeriod::TimePoint now) {
  if (!quiet_.take_due(now)) return false;
  if (auto changed = reconcile_cursor_lifecycle(services_, db_path_); !changed) {
    log::warn(kCursorMonitorLogTarget, "Cursor lifecycle reconciliation failed", {{"error", changed.error()}});
  }
  return true;
}

Status CursorMonitor::start_thread() {
  NoticeHandlers handlers;
  // The wait runs on the steady clock; the injected clock only dates what arrives.
  handlers.deadline = [this]() -> std::optional<NoticeHandlers::TimePoint> {
    auto due = quiet_.deadline();
    if (!due) return std::nullopt;
    return std::chrono::steady_clock::now() + (*due - clock_());
  };
  // A wake by notices only moves the quiet period; the wake at its deadline runs the pass.
  auto noticed = std::make_shared<bool>(false);
  handlers.on_notice = [this, noticed](const platform::ChangeNotice& notice) {
    *noticed = true;
    on_notice(notice, clock_());
  };
  handlers.after = [this, noticed] {
    if (!std::exchange(*noticed, false)) on_tick(clock_());
  };
  return thread_.start_notices(kCursorMonitorThreadName, queue_, std::move(handlers));
}

void CursorMonitor::stop() {
  watcher_.reset();  // no notice arrives after this
  thread_.stop();
}

Result<std::shared_ptr<CursorMonitor>> start_cursor_monitor(const platform::KnownFolders& folders,
                                                            platform::DirectoryWatcherFactory& watchers,
                                                            CursorMonitorServices services) {
  auto path = cursor_state_db_path(folders);
  if (!path) return std::shared_ptr<CursorMonitor>();
  std::error_code ec;
  if (!fs::is_directory(path->parent_path(), ec)) return std::shared_ptr<CursorMonitor>();
  auto monitor = std::make_shared<CursorMonitor>(*path, std::move(services));
  if (auto st = monitor->watch(watchers); !st) return std::unexpected(st.error());
  if (auto first = reconcile_cursor_lifecycle(monitor->services(), *path); !first) {
    return std::unexpected(first.error());
  }
  if (auto st = monitor->start_thread(); !st) return std::unexpected(st.error());
  return monitor;
}

}  // namespace quillmoth::monitors
