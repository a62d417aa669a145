// What the collapsed panel shows: the working task, a task waiting for the user, an
// unread failure, unread results, or nothing; derived from the newest tasks.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tasks/task_record.h"

namespace quillmoth {

enum class SurfaceKind { idle, working, waiting, failed, completed };

struct SurfaceState {
  SurfaceKind kind = SurfaceKind::idle;
  std::optional<TaskRecord> task;           // every kind but idle
  std::optional<std::uint64_t> merged_count;  // completed only, when several merged
  bool operator==(const SurfaceState&) const = default;
};

// The first rule that holds: a running task (working), a waiting task, an unread
// failed task, one unread completed task, several unread completed tasks (with their
// count), else idle. Each picks the latest task of its kind (see latest_task).
SurfaceState derive_surface_state(const std::vector<TaskRecord>& tasks);

// The task with the greatest updatedAt (byte order), then the greatest id; on a full
// tie the later one in the list. `tasks` must not be empty.
TaskRecord latest_task(const std::vector<TaskRecord>& tasks);

std::vector<TaskRecord> collect_running_tasks(const std::vector<TaskRecord>& tasks);
std::vector<TaskRecord> collect_waiting_tasks(const std::vector<TaskRecord>& tasks);
std::vector<TaskRecord> collect_unread_failed_tasks(const std::vector<TaskRecord>& tasks);
std::vector<TaskRecord> collect_unread_completed_tasks(const std::vector<TaskRecord>& tasks);

// {"kind":"idle"} | {"kind":"working|waiting|failed","task":{…}} |
// {"kind":"completed","task":{…},"unread":true[,"merged_count":n]}
nlohmann::ordered_json surface_state_json(const SurfaceState& state);
std::string serialize_surface_state(const SurfaceState& state);

}  // namespace quillmoth
