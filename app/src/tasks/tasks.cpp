/*
 * Turns task events into rows of the task list. An event is first inserted into the events table,
 * where a repeated id ends the work; then the stored task is loaded, rules that consult earlier
 * events may drop the event or change the kind it is treated as, and the reducer derives a new
 * record that is written only if it differs. Dropped events keep their row, because later
 * decisions look them up. The reducer functions touch no database, while the functions around them
 * take the store and pass errors up. Times decide what is late, and they are compared as text.
 */
#include "tasks/tasks.h"

#include "tasks/task_codex_work.h"
#include "tasks/task_text.h"
#include "tasks/task_reads.h"
#include "base/util/utf8.h"

namespace quillmoth {
namespace {

// `unknown` is not terminal: it marks a task that was only discovered, or whose activity ended
// without a result.
bool is_terminal(TaskStatus s) {
  return s == TaskStatus::completed || s == TaskStatus::failed || s == TaskStatus::cancelled;
}

// Times are compared as byte strings; std::string's comparison is exactly that.
bool later(const std::string& a, const std::string& b) { return a > b; }

// A blank title counts as no title, so it cannot replace a stored one.
std::optional<std::string> trimmed_title(const TaskEvent& e) {
  if (!e.title) return std::nullopt;
  const std::string_view t = utf8::trim_white_space(*e.title);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

bool is_codex_activity(const TaskEvent& e) {
  return e.source == TaskSource::codex && e.event_id.starts_with(kCodexWorkActivityPrefix);
}

// The smallest text greater than every text that begins with `prefix` (whose last byte
// is ':'), so that `x >= prefix AND x < upper` is a prefix test that no character of
// the id can widen, unlike a GLOB or LIKE pattern spliced from it.
std::string prefix_upper_bound(std::string prefix) {
  // For example "a:" becomes "a;", since ';' directly follows ':'. Ids from "a:" up to but not
  // including "a;" are exactly those that begin with "a:".
  prefix.back() = static_cast<char>(prefix.back() + 1);
  return prefix;
}

// Builds the record anew from the event and falls back on the stored task only for a title,
// summary, start time or action the event does not give. Whatever is not set here is dropped:
// moving a completed task back to running clears its completion time. `k` matters only for the
// start time.
TaskRecord main_form(const std::optional<TaskRecord>& s, const TaskEvent& e, TaskEventKind k,
                     TaskStatus status) {
  TaskRecord t;
  t.id = e.task_id;
  t.source = e.source;
  if (auto title = trimmed_title(e)) {
    t.title = std::move(*title);
  } else if (s) {
    t.title = s->title;
  } else {
    t.title = std::string(kPlaceholderTaskTitle);
  }
  t.summary = clean_display_text(e.summary);
  if (!t.summary && s) t.summary = s->summary;
  t.status = status;
  // A start always sets the start time, even over an older one. Progress sets it only when none is
  // stored, so a task first seen midway counts from that event. Other kinds leave a missing start
  // missing.
  if (k == TaskEventKind::started) {
    t.started_at = e.occurred_at;
  } else if (s && s->started_at) {
    t.started_at = s->started_at;
  } else if (k == TaskEventKind::progress) {
    t.started_at = e.occurred_at;
  }
  t.updated_at = e.occurred_at;
  if (is_terminal(status)) t.completed_at = e.occurred_at;
  t.unread = status == TaskStatus::waiting || status == TaskStatus::completed ||
             status == TaskStatus::failed;
  t.action = build_task_action(e, status, s ? s->action : std::nullopt);
  return t;
}

// A discovery never changes the status. It refreshes time and title only when the stored status is
// unknown and the event is not older than the task; otherwise it can do no more than improve the
// title and fill in a link.
TaskRecord discovered_form(const TaskRecord& s, const TaskEvent& e) {
  TaskRecord t = s;
  const bool refresh = s.status == TaskStatus::unknown && !later(s.updated_at, e.occurred_at);
  bool replace_title = refresh;
  if (refresh) t.updated_at = e.occurred_at;
  if (!refresh) {
    // Without a refresh the title changes in two cases: it is still the placeholder, or an unknown
    // or running Codex task receives a link to its own conversation no earlier than its start.
    replace_title =
        s.title == kPlaceholderTaskTitle ||
        ((s.status == TaskStatus::unknown || s.status == TaskStatus::running) &&
         e.source == TaskSource::codex && s.source == TaskSource::codex && e.deep_link &&
         is_chatgpt_conversation_link(*e.deep_link, e.task_id) && s.started_at &&
         !later(*s.started_at, e.occurred_at));
  }
  if (replace_title) {
    if (auto title = trimmed_title(e)) t.title = std::move(*title);
  }
  // A discovered link only fills a gap. An action that has a link keeps it, and one without a link
  // keeps its label.
  if (e.deep_link) {
    if (!s.action) {
      t.action = build_task_action(e, s.status, std::nullopt);
    } else if (!s.action->deep_link) {
      t.action->deep_link = e.deep_link;
    }
  }
  return t;
}

// For an event older than the task's last update: it may supply a missing start time or replace
// the placeholder title, but leaves status, update time and action alone.
TaskRecord late_form(const TaskRecord& s, const TaskEvent& e, TaskEventKind k) {
  TaskRecord t = s;
  if (k == TaskEventKind::started && !s.started_at) t.started_at = e.occurred_at;
  if (s.title == kPlaceholderTaskTitle) {
    if (auto title = trimmed_title(e)) t.title = std::move(*title);
  }
  return t;
}

// `k` can differ from `e.kind`, because the caller may treat a progress event as a start or a
// start as progress. Use `k` for decisions here.
TaskRecord reduce_as(const std::optional<TaskRecord>& s, const TaskEvent& e, TaskEventKind k) {
  if (s && is_codex_activity(e)) {
    if (k == TaskEventKind::activity_ended) {
      // An end counts only for the run now shown, which it identifies by carrying that run's start
      // time as its generation. With a start at T1, an end of generation T1 at T2 sets the task to
      // unknown, while an end of generation T0 changes nothing.
      if (s->source == TaskSource::codex && s->status == TaskStatus::running && s->started_at &&
          e.generation_id && *e.generation_id == *s->started_at &&
          !later(s->updated_at, e.occurred_at)) {
        TaskRecord t = *s;
        t.status = TaskStatus::unknown;
        t.updated_at = e.occurred_at;
        t.unread = false;
        return t;
      }
      return *s;
    }
    if (k == TaskEventKind::started) {
      bool reopen = false;
      // A finished task reopens only for a strictly later start, so a start at the very moment of
      // completion does not undo it. A running or waiting task also accepts a start at an equal
      // time.
      switch (s->status) {
        case TaskStatus::completed:
        case TaskStatus::failed:
        case TaskStatus::cancelled:
          reopen = later(e.occurred_at, s->updated_at);
          break;
        case TaskStatus::running:
        case TaskStatus::waiting:
          reopen = !later(s->updated_at, e.occurred_at);
          break;
        // Compared with the start time and not the update time, which the end of a run has moved
        // on. With a run from T1 to T5, a start at T3 still reopens the task.
        case TaskStatus::unknown:
          reopen = !s->started_at || later(e.occurred_at, *s->started_at);
          break;
      }
      return reopen ? main_form(s, e, k, TaskStatus::running) : *s;
    }
  }
  if (s && k == TaskEventKind::activity_ended) return *s;
  switch (k) {
    case TaskEventKind::discovered:
      return s ? discovered_form(*s, e) : main_form(s, e, k, TaskStatus::unknown);
    case TaskEventKind::activity_ended: return main_form(s, e, k, TaskStatus::unknown);
    case TaskEventKind::started:
    case TaskEventKind::progress: return main_form(s, e, k, TaskStatus::running);
    case TaskEventKind::waiting: return main_form(s, e, k, TaskStatus::waiting);
    case TaskEventKind::completed: return main_form(s, e, k, TaskStatus::completed);
    case TaskEventKind::failed: return main_form(s, e, k, TaskStatus::failed);
    case TaskEventKind::cancelled: return main_form(s, e, k, TaskStatus::cancelled);
  }
  return main_form(s, e, k, TaskStatus::unknown);
}

Result<bool> later_catalog_discovery_exists(TaskStore& store, const TaskEvent& e) {
  // The closing ':' keeps a task id from matching a longer one that begins with it. The time test
  // is strict, so the event just inserted does not find itself.
  const std::string prefix = std::string(kCodexWorkCatalogPrefix) + e.task_id + ":";
  return store.db().exists(
      "SELECT 1 FROM events WHERE task_id = ?1 AND event_id >= ?2 AND event_id < ?3 "
      "AND event_type = 'task.discovered' AND occurred_at > ?4 LIMIT 1",
      {e.task_id, prefix, prefix_upper_bound(prefix), e.occurred_at});
}

// The generation of the task's newest terminal event: none when there is no such event,
// or a present optional holding none when the event has no generation.
Result<std::optional<std::optional<std::string>>> newest_terminal_generation(TaskStore& store,
                                                                            const std::string& task_id) {
  auto st = store.db().cached(
      "SELECT generation_id FROM events WHERE task_id = ?1 "
      "AND event_type IN ('task.completed', 'task.failed', 'task.cancelled') "
      "ORDER BY occurred_at DESC, event_id DESC LIMIT 1");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all({task_id}); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  // The outer optional is empty only here, when no terminal event exists; a terminal event without
  // a generation is reported below as a present but empty one.
  if (!*row) return std::optional<std::optional<std::string>>{};
  // The value is read before the statement is reset, since the row is gone afterwards.
  auto g = (*st)->optional_text(0);
  (*st)->reset();
  if (!g) return std::unexpected(g.error());
  return std::optional<std::optional<std::string>>(std::move(*g));
}

}  // namespace

std::optional<TaskAction> build_task_action(const TaskEvent& e, TaskStatus status,
                                            const std::optional<TaskAction>& stored) {
  // Three statuses have a label of their own, which replaces the stored one but keeps the stored
  // link if the event brings none: a waiting task with link L that completes without a link shows
  // "查看结果" and still opens L. For other statuses a link in the event makes a new action, and
  // without one the stored action is returned as it is.
  const char* label = nullptr;
  switch (status) {
    case TaskStatus::waiting: label = "去处理"; break;
    case TaskStatus::completed: label = "查看结果"; break;
    case TaskStatus::failed: label = "查看原因"; break;
    default: break;
  }
  if (label) {
    TaskAction a{label, e.deep_link};
    if (!a.deep_link && stored) a.deep_link = stored->deep_link;
    return a;
  }
  if (e.deep_link) return TaskAction{"打开来源", e.deep_link};
  return stored;
}

Result<bool> activity_event_exists(TaskStore& store, const TaskEvent& e, TaskEventKind kind) {
  if (!e.generation_id) return false;
  // The literal GLOB lets SQLite use the partial index of activity events.
  return store.db().exists(
      "SELECT 1 FROM events WHERE task_id = ?1 AND generation_id = ?2 "
      "AND event_type = ?3 AND event_id GLOB 'codex-work-activity:*' LIMIT 1",
      {e.task_id, *e.generation_id, task_event_kind_name(kind)});
}

Status upsert_task(TaskStore& store, const TaskRecord& t) {
  // Absent optionals are bound as NULL and overwrite the old value, which is how a reopened task
  // loses its completion time in the table. The bound values must stay in the order of ?1 to ?11.
  auto st = store.db().cached(
      "INSERT INTO tasks (id, source, title, summary, status, started_at, updated_at, completed_at, "
      "unread, action_label, action_deep_link) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
      "ON CONFLICT(id) DO UPDATE SET source = excluded.source, title = excluded.title, "
      "summary = excluded.summary, status = excluded.status, started_at = excluded.started_at, "
      "updated_at = excluded.updated_at, completed_at = excluded.completed_at, "
      "unread = excluded.unread, action_label = excluded.action_label, "
      "action_deep_link = excluded.action_deep_link");
  if (!st) return std::unexpected(st.error());
  // An action is spread over two columns. A NULL label is what marks a task without an action when
  // the row is read back.
  const std::optional<std::string> label = t.action ? std::optional<std::string>(t.action->label) : std::nullopt;
  const std::optional<std::string> link = t.action ? t.action->deep_link : std::nullopt;
  if (auto b = (*st)->bind_all({t.id, task_source_name(t.source), t.title, t.summary,
                                task_status_name(t.status), t.started_at, t.updated_at,
                                t.completed_at, t.unread ? 1 : 0, label, link});
      !b)
    return b;
  auto r = (*st)->step();
  if (!r) return std::unexpected(r.error());
  return {};
}

// The event row goes in before the task is read and written, so the caller's transaction must
// cover the whole call. If the event row stayed after a later step failed, a retry would be taken
// for a duplicate and the task would never receive the event.
ApplyOutcome apply_event_to_task(TaskStore& store, const TaskEvent& e) {
  // An empty id would become one shared row that swallows every later such event.
  if (e.event_id.empty() || e.task_id.empty() || e.occurred_at.empty())
    return fail("task event is missing its eventId, taskId or occurredAt");

  auto insert = store.db().cached(
      "INSERT OR IGNORE INTO events (event_id, task_id, event_type, occurred_at, generation_id) "
      "VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!insert) return std::unexpected(insert.error());
  if (auto b = (*insert)->bind_all({e.event_id, e.task_id, task_event_kind_name(e.kind),
                                    e.occurred_at, e.generation_id});
      !b)
    return std::unexpected(b.error());
  if (auto r = (*insert)->step(); !r) return std::unexpected(r.error());
  // Read straight after the insert, because the count belongs to the latest write. Zero means the
  // row was ignored, as it is for an event id already stored.
  if (store.db().changes() == 0) return std::optional<TaskRecord>{};

  auto stored_r = get_task(store, e.task_id);
  if (!stored_r) return std::unexpected(stored_r.error());
  const std::optional<TaskRecord>& s = *stored_r;
  TaskEventKind k = e.kind;

  // Catalog discoveries can arrive out of order. For a task that has a start time, one that is
  // older than a catalog discovery already stored is dropped, so it cannot bring back an outdated
  // title.
  if (k == TaskEventKind::discovered && e.source == TaskSource::codex &&
      e.event_id.starts_with(kCodexWorkCatalogPrefix) && s && s->started_at) {
    auto newer = later_catalog_discovery_exists(store, e);
    if (!newer) return std::unexpected(newer.error());
    if (*newer) return std::optional<TaskRecord>{};
  }

  // Start and end of one generation may arrive in either order. An end without its start is
  // dropped but stays in events; when the start comes, it finds that end and is dropped too, so
  // the task is not left running with no end to come.
  if (is_codex_activity(e)) {
    if (k == TaskEventKind::activity_ended) {
      if (!s) return std::optional<TaskRecord>{};
      auto started = activity_event_exists(store, e, TaskEventKind::started);
      if (!started) return std::unexpected(started.error());
      if (!*started) return std::optional<TaskRecord>{};
    } else if (k == TaskEventKind::started) {
      auto ended = activity_event_exists(store, e, TaskEventKind::activity_ended);
      if (!ended) return std::unexpected(ended.error());
      if (*ended) return std::optional<TaskRecord>{};
    }
  } else if (k == TaskEventKind::activity_ended) {
    return std::optional<TaskRecord>{};
  }

  // Progress does not normally reopen a finished task, but a Cursor event of another generation
  // belongs to a new run. If the newest terminal event has generation g1 and this progress has g2,
  // it is treated as a start.
  if (s && k == TaskEventKind::progress && e.source == TaskSource::cursor && is_terminal(s->status) &&
      e.generation_id) {
    auto generation = newest_terminal_generation(store, e.task_id);
    if (!generation) return std::unexpected(generation.error());
    // The dereferences go through the Result, then the row, then its generation. If the terminal
    // event has no generation there is nothing to compare, and the event stays progress.
    if (*generation && **generation && ***generation != *e.generation_id) k = TaskEventKind::started;
  }

  TaskRecord derived;
  if (!s) {
    derived = reduce_as(s, e, k);
  } else if (s->status == TaskStatus::unknown || k == TaskEventKind::discovered ||
             k == TaskEventKind::activity_ended) {
    derived = reduce_as(s, e, k);
  } else if (s->source == TaskSource::antigravity && s->status == TaskStatus::running &&
             k == TaskEventKind::started) {
    derived = later(s->updated_at, e.occurred_at) ? late_form(*s, e, k)
                                                  : reduce_as(s, e, TaskEventKind::progress);
  } else if (is_terminal(s->status) && k == TaskEventKind::progress) {
    derived = *s;
  } else {
    // Only a strictly older event is late; one at the same time as the last update is applied in
    // full.
    derived = later(s->updated_at, e.occurred_at) ? late_form(*s, e, k) : reduce_as(s, e, k);
  }

  // The comparison covers every field, so an event that changes nothing causes no write and is
  // reported as none, the same as a duplicate.
  if (s && derived == *s) return std::optional<TaskRecord>{};
  if (auto w = upsert_task(store, derived); !w) return std::unexpected(w.error());
  return std::optional<TaskRecord>(std::move(derived));
}

ApplyOutcome apply_task_event(TaskStore& store, const TaskEvent& event) {
  auto tx = sqlite::Transaction::begin(store.db());
  if (!tx) return std::unexpected(tx.error());
  auto outcome = apply_event_to_task(store, event);
  if (!outcome) return outcome;  // the transaction rolls back as it goes out of scope
  // The record is handed back only after the commit has succeeded, so a caller never receives a
  // task that was not stored.
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return outcome;
}

}  // namespace quillmoth
