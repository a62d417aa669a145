/*
 * Reads tasks from the store into TaskRecord values and makes small changes to the tasks and
 * events tables. Full-row reads select kTaskColumns and pass through map_task_row, which works by
 * column position; the list reads collect their rows in one shared loop. Select statements come
 * from the store's cache, so one abandoned on a row is reset before the function returns. Times
 * are compared and sorted as text, which is right only while stored times share one format. Errors
 * come back as values and end the operation at once.
 */
#include "tasks/task_reads.h"

#include <fmt/format.h>

#include <chrono>
#include <limits>

#include "base/timestamps.h"
#include "base/util/utf8.h"

namespace quillmoth {
namespace {


// Expects a statement already bound. It returns all rows or an error, never a partial list; no
// rows gives an empty vector.
Result<std::vector<TaskRecord>> collect_tasks(sqlite::Statement& st) {
  std::vector<TaskRecord> out;
  while (true) {
    auto row = st.step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto task = map_task_row(st);
    if (!task) {
      // The statement still stands on a row here, and it is cached for later calls, so it must not
      // be left open.
      st.reset();
      return std::unexpected(task.error());
    }
    out.push_back(std::move(*task));
  }
  return out;
}

}  // namespace

// The indexes follow the order of kTaskColumns, so a column added or moved there must be changed
// here too. The row is only read; stepping and resetting belong to the caller.
Result<TaskRecord> map_task_row(const sqlite::Statement& row) {
  TaskRecord t;
  auto id = row.text(0);
  if (!id) return std::unexpected(id.error());
  auto source = row.text(1);
  if (!source) return std::unexpected(source.error());
  auto title = row.text(2);
  if (!title) return std::unexpected(title.error());
  auto summary = row.optional_text(3);
  if (!summary) return std::unexpected(summary.error());
  auto status = row.text(4);
  if (!status) return std::unexpected(status.error());
  auto started = row.optional_text(5);
  if (!started) return std::unexpected(started.error());
  auto updated = row.text(6);
  if (!updated) return std::unexpected(updated.error());
  auto completed = row.optional_text(7);
  if (!completed) return std::unexpected(completed.error());
  auto unread = row.integer(8);
  if (!unread) return std::unexpected(unread.error());
  // Zero is read and any other number in range is unread, so 2 and -1 both give true, while
  // 2147483648 fails.
  if (*unread < std::numeric_limits<std::int32_t>::min() ||
      *unread > std::numeric_limits<std::int32_t>::max()) {
    return fail(fmt::format("Integer {} out of range at index: 8, name: {}", *unread, row.column_name(8)));
  }
  auto label = row.optional_text(9);
  if (!label) return std::unexpected(label.error());
  auto link = row.optional_text(10);
  if (!link) return std::unexpected(link.error());
  t.id = std::move(*id);
  t.source = parse_task_source(*source);
  t.title = std::move(*title);
  t.summary = std::move(*summary);
  t.status = parse_task_status(*status);
  t.started_at = std::move(*started);
  t.updated_at = std::move(*updated);
  t.completed_at = std::move(*completed);
  t.unread = *unread != 0;
  // A link without a label is dropped, since the action exists only through its label.
  if (*label) t.action = TaskAction{std::move(**label), std::move(*link)};
  return t;
}

Result<std::vector<TaskRecord>> load_recent_tasks(TaskStore& store) {
  // The id breaks ties in time, so the order is settled and the cut at the limit falls in the same
  // place on each call.
  auto st = store.db().cached(fmt::format(
      "SELECT {} FROM tasks ORDER BY updated_at DESC, id DESC LIMIT ?1", kTaskColumns));
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all({kRecentTaskLimit}); !b) return std::unexpected(b.error());
  return collect_tasks(**st);
}

Result<std::optional<TaskRecord>> get_task(TaskStore& store, std::string_view task_id) {
  auto st = store.db().cached(fmt::format("SELECT {} FROM tasks WHERE id = ?1", kTaskColumns));
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all({task_id}); !b) return std::unexpected(b.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<TaskRecord>{};
  // Map first, then reset: the columns can be read only while the statement stands on the row. The
  // reset comes before the error check so that a failed mapping also releases the statement.
  auto task = map_task_row(**st);
  (*st)->reset();
  if (!task) return std::unexpected(task.error());
  return std::optional<TaskRecord>(std::move(*task));
}

Result<std::vector<TaskRecord>> list_active_tasks_by_source(TaskStore& store, TaskSource source) {
  auto st = store.db().cached(fmt::format(
      "SELECT {} FROM tasks WHERE source = ?1 AND status IN ('running', 'waiting') "
      "ORDER BY updated_at DESC, id DESC",
      kTaskColumns));
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all({task_source_name(source)}); !b) return std::unexpected(b.error());
  return collect_tasks(**st);
}

Result<std::vector<std::string>> list_task_ids_by_source(TaskStore& store, TaskSource source) {
  // Unlike the task lists, this has no second sort key, so the order of ids with equal times is
  // not fixed.
  auto st = store.db().cached("SELECT id FROM tasks WHERE source = ?1 ORDER BY updated_at DESC");
  if (!st) return std::unexpected(st.error());
  if (auto b = (*st)->bind_all({task_source_name(source)}); !b) return std::unexpected(b.error());
  std::vector<std::string> out;
  while (true) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = (*st)->text(0);
    if (!id) {
      (*st)->reset();
      return std::unexpected(id.error());
    }
    out.push_back(std::move(*id));
  }
  return out;
}

Result<bool> update_task_title(TaskStore& store, std::string_view task_id, std::string_view title) {
  const std::string_view trimmed = utf8::trim_white_space(title);
  if (trimmed.empty()) return false;
  // The title test in the WHERE clause keeps an unchanged title from counting as a change, so
  // false can mean a blank title, the same title or no such task.
  auto n = store.db().run("UPDATE tasks SET title = ?2 WHERE id = ?1 AND title <> ?2", {task_id, trimmed});
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

Status mark_all_tasks_read(TaskStore& store) {
  // Touches every row, read or not; the count is dropped because callers learn only success or
  // failure.
  auto n = store.db().run("UPDATE tasks SET unread = 0");
  if (!n) return std::unexpected(n.error());
  return {};
}

Status mark_task_read(TaskStore& store, std::string_view task_id) {
  auto n = store.db().run("UPDATE tasks SET unread = 0 WHERE id = ?1", {task_id});
  if (!n) return std::unexpected(n.error());
  return {};
}

Status prune_task_history(TaskStore& store, std::uint32_t days) {
  if (days == 0) {
    auto n = store.db().run("DELETE FROM tasks WHERE status NOT IN ('running', 'waiting')");
    if (!n) return std::unexpected(n.error());
    return {};
  }
  using namespace std::chrono;
  // Milliseconds in 64 bits hold any 32-bit number of days.
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto year0 = sys_time<milliseconds>{seconds{-62167219200}};  // 0000-01-01T00:00:00Z
  // The widening comes before the multiplication: in 32 bits, 50 days would already overflow, as
  // 50 * 86400000 is 4320000000.
  auto cutoff_ms = now - milliseconds{static_cast<std::int64_t>(days) * 86400 * 1000};
  // The cutoff is compared as text, and a year below zero would not sort before the others. With
  // days = 1000000, about 2738 years, the cutoff falls below year 0 and is raised to it.
  if (cutoff_ms < year0) cutoff_ms = year0;
  const std::string cutoff = format_rfc3339_ms(cutoff_ms);
  // A task updated exactly at the cutoff stays, and running or waiting tasks stay at any age.
  auto tasks = store.db().run(
      "DELETE FROM tasks WHERE updated_at < ?1 AND status NOT IN ('running', 'waiting')", {cutoff});
  if (!tasks) return std::unexpected(tasks.error());
  // Events go by age alone, so a task that is kept can still lose its old events.
  auto events = store.db().run("DELETE FROM events WHERE occurred_at < ?1", {cutoff});
  if (!events) return std::unexpected(events.error());
  return {};
}

// The abort event must carry the same time as completed_at, which ties it to this ending and not
// an earlier one. Aborted at 10:00 with progress at 10:05 and 10:07, a task becomes running,
// updated at 10:07, with no completion time. Progress before the abort does not count. The last
// EXISTS also ensures that MAX finds a row, so updated_at is not set to null.
Result<int> reopen_resumed_cursor_tasks(TaskStore& store) {
  return store.db().run(R"sql(
UPDATE tasks SET
  status = 'running',
  completed_at = NULL,
  updated_at = (SELECT MAX(p.occurred_at) FROM events p
                WHERE p.task_id = tasks.id AND p.event_type = 'task.progress')
WHERE source = 'cursor' AND status = 'cancelled'
  AND EXISTS (SELECT 1 FROM events c
              WHERE c.task_id = tasks.id AND c.event_type = 'task.cancelled'
                AND c.event_id LIKE 'cursor-state:%:aborted'
                AND c.occurred_at = tasks.completed_at)
  AND EXISTS (SELECT 1 FROM events p
              WHERE p.task_id = tasks.id AND p.event_type = 'task.progress'
                AND p.occurred_at > tasks.completed_at)
)sql");
}

Result<bool> backfill_event_generation_id(TaskStore& store, std::string_view task_id,
                                          std::string_view generation_id) {
  const std::string_view generation = utf8::trim_white_space(generation_id);
  if (generation.empty()) return false;
  // The inner query picks the newest terminal event whether or not it has a generation id, and the
  // outer IS NULL test is applied afterwards. Moving that test inside would let a second call pick
  // an older event and give it the wrong generation. Later progress blocks the change, because the
  // task has then gone on past that ending.
  auto n = store.db().run(R"sql(
UPDATE events SET generation_id = ?2
WHERE generation_id IS NULL AND event_id = (
  SELECT e.event_id FROM events e JOIN tasks t ON t.id = e.task_id
  WHERE e.task_id = ?1
    AND e.event_type IN ('task.completed', 'task.failed', 'task.cancelled')
    AND t.source = 'cursor'
    AND t.status IN ('completed', 'failed', 'cancelled')
    AND NOT EXISTS (SELECT 1 FROM events p
                    WHERE p.task_id = t.id AND p.event_type = 'task.progress'
                      AND p.occurred_at > t.completed_at)
  ORDER BY e.occurred_at DESC, e.event_id DESC
  LIMIT 1)
)sql",
                          {task_id, generation});
  if (!n) return std::unexpected(n.error());
  return *n == 1;
}

}  // namespace quillmoth
