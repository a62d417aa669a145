// The single write path from a task event to the task list: store the event once,
// derive the task with the reducer, write the task only when it changed.
#pragma once

#include <optional>

#include "tasks/task_record.h"
#include "store/task_store.h"

namespace quillmoth {

// The title of a task no event has named yet.
inline constexpr std::string_view kPlaceholderTaskTitle = "未命名任务";

// What applying one event gave: the task written, or none when nothing was applied (a
// duplicate event id, an event a rule ignores, or a task left unchanged).
using ApplyOutcome = Result<std::optional<TaskRecord>>;

// Applies one event in its own transaction ("BEGIN IMMEDIATE"). Any error rolls the whole
// transaction back, the event row included, and gives SQLite's message. The caller
// serialises use of the store. An event with an empty eventId, taskId or occurredAt is
// refused before anything is written.
ApplyOutcome apply_task_event(TaskStore& store, const TaskEvent& event);

// The same without beginning or ending a transaction; the caller owns it.
ApplyOutcome apply_event_to_task(TaskStore& store, const TaskEvent& event);

// The action of a task of `status` after `event`, given the stored action.
std::optional<TaskAction> build_task_action(const TaskEvent& event, TaskStatus status,
                                            const std::optional<TaskAction>& stored);

// Whether events holds a Codex activity row ("codex-work-activity:*") of the event's
// task and generation with the given kind. An event without generation never matches.
Result<bool> activity_event_exists(TaskStore& store, const TaskEvent& event, TaskEventKind kind);

// Inserts the task row, or overwrites every other column of the row with that id.
Status upsert_task(TaskStore& store, const TaskRecord& task);

}  // namespace quillmoth
