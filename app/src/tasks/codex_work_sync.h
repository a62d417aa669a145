// Moves the Codex desktop app's local tasks ("codex-work-local:<conversation>") onto the
// Codex thread they were later bound to, and lists running tasks whose current
// generation was opened by a desktop activity event.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tasks/task_codex_work.h"
#include "store/task_store.h"

namespace quillmoth {

// A UUID in any usual text form (32 hex digits, hyphenated, in braces, "urn:uuid:"
// prefixed; either case), written lower-case hyphenated; none for anything else.
std::optional<std::string> canonical_uuid(std::string_view text);

// For every bound local task with well-formed activity: re-applies its activity to the
// thread's task, then deletes its activity events and its row, all in one immediate
// transaction. True when at least one task moved. Any failure rolls the whole call back
// and gives SQLite's or the apply step's message.
Result<bool> sync_codex_work_local_tasks(TaskStore& store, const CodexWorkLiveState& state);

struct RunningActivityTask {
  std::string task_id;
  std::string started_at;
  bool operator==(const RunningActivityTask&) const = default;
};

// Running Codex tasks with a "task.started" activity event whose generation equals the
// task's started_at; in no defined order.
Result<std::vector<RunningActivityTask>> list_running_codex_work_tasks(TaskStore& store);

}  // namespace quillmoth
