// The read side of the task store and its small maintenance operations: the panel's
// newest-first list, single tasks, per-source lists, title and read marks, pruning, and
// two start-up repairs of Cursor tasks. Each is one or two statements; no transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/task_record.h"
#include "store/task_store.h"

namespace quillmoth {

// The eleven task columns every read selects, in the order map_task_row expects.
inline constexpr std::string_view kTaskColumns =
    "id, source, title, summary, status, started_at, updated_at, completed_at, unread, "
    "action_label, action_deep_link";

// The size of the panel's list.
inline constexpr int kRecentTaskLimit = 50;

// Maps the current row of a statement that selected kTaskColumns. A value of the wrong
// storage class (or an unread outside 32 bits) fails with a message naming the column.
// Source and status read leniently; an action exists only when action_label is set.
Result<TaskRecord> map_task_row(const sqlite::Statement& row);

// The 50 tasks with the greatest updated_at, ties by greater id first.
Result<std::vector<TaskRecord>> load_recent_tasks(TaskStore& store);

// The task with this id, or none.
Result<std::optional<TaskRecord>> get_task(TaskStore& store, std::string_view task_id);

// Running or waiting tasks of a source, newest first (then id descending).
Result<std::vector<TaskRecord>> list_active_tasks_by_source(TaskStore& store, TaskSource source);

// Ids of all tasks of a source, newest first.
Result<std::vector<std::string>> list_task_ids_by_source(TaskStore& store, TaskSource source);

// Sets the title (trimmed of white space) when it differs; true when one row changed.
// A blank title gives false without touching the store.
Result<bool> update_task_title(TaskStore& store, std::string_view task_id, std::string_view title);

Status mark_all_tasks_read(TaskStore& store);
// An id without a task is no error.
Status mark_task_read(TaskStore& store, std::string_view task_id);

// Retention: 0 deletes every task that is neither running nor waiting and keeps all
// events; otherwise such tasks last updated before now - days, and every event that
// occurred before it, are deleted (two statements; a failed first stops the second).
// A cutoff before year 0 is held at year 0.
Status prune_task_history(TaskStore& store, std::uint32_t days);

// Re-opens cancelled Cursor tasks that were aborted ("cursor-state:%:aborted" at their
// completion time) and later received progress; gives the number changed.
Result<int> reopen_resumed_cursor_tasks(TaskStore& store);

// Gives the newest terminal event of a finished Cursor task that has no later progress
// the trimmed generation id, when that event has none yet; true when one event changed.
// Only the newest is ever filled: an older terminal event belongs to an older generation,
// so a repeated call changes nothing.
Result<bool> backfill_event_generation_id(TaskStore& store, std::string_view task_id,
                                          std::string_view generation_id);

}  // namespace quillmoth
