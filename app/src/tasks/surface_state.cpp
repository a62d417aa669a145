/*
 * Reduces a task list to the one state to show and turns that state into JSON.
 * derive_surface_state filters the list by one status at a time and passes the first non-empty
 * result to latest_task, which needs at least one element. Results hold copies of the tasks, so
 * they don't depend on the list afterwards.
 */
#include "tasks/surface_state.h"

namespace quillmoth {
namespace {

template <class Pred>
std::vector<TaskRecord> collect(const std::vector<TaskRecord>& tasks, Pred pred) {
  std::vector<TaskRecord> out;
  for (const auto& t : tasks)
    if (pred(t)) out.push_back(t);
  return out;
}

std::string_view kind_name(SurfaceKind k) {
  switch (k) {
    case SurfaceKind::idle: return "idle";
    case SurfaceKind::working: return "working";
    case SurfaceKind::waiting: return "waiting";
    case SurfaceKind::failed: return "failed";
    case SurfaceKind::completed: return "completed";
  }
  return "idle";
}

}  // namespace

TaskRecord latest_task(const std::vector<TaskRecord>& tasks) {
  const TaskRecord* best = &tasks.front();
  for (const auto& t : tasks) {
    // >= lets a later task win a full tie.
    if (std::tie(t.updated_at, t.id) >= std::tie(best->updated_at, best->id)) best = &t;
  }
  return *best;
}

std::vector<TaskRecord> collect_running_tasks(const std::vector<TaskRecord>& tasks) {
  return collect(tasks, [](const TaskRecord& t) { return t.status == TaskStatus::running; });
}
std::vector<TaskRecord> collect_waiting_tasks(const std::vector<TaskRecord>& tasks) {
  return collect(tasks, [](const TaskRecord& t) { return t.status == TaskStatus::waiting; });
}
std::vector<TaskRecord> collect_unread_failed_tasks(const std::vector<TaskRecord>& tasks) {
  return collect(tasks, [](const TaskRecord& t) { return t.status == TaskStatus::failed && t.unread; });
}
std::vector<TaskRecord> collect_unread_completed_tasks(const std::vector<TaskRecord>& tasks) {
  return collect(tasks, [](const TaskRecord& t) { return t.status == TaskStatus::completed && t.unread; });
}

SurfaceState derive_surface_state(const std::vector<TaskRecord>& tasks) {
  // Rank goes before time: a task running since 10:00 hides a failure from 10:05. The unread flag
  // plays no part for running or waiting tasks.
  if (auto l = collect_running_tasks(tasks); !l.empty()) return {SurfaceKind::working, latest_task(l), std::nullopt};
  if (auto l = collect_waiting_tasks(tasks); !l.empty()) return {SurfaceKind::waiting, latest_task(l), std::nullopt};
  if (auto l = collect_unread_failed_tasks(tasks); !l.empty()) return {SurfaceKind::failed, latest_task(l), std::nullopt};
  auto done = collect_unread_completed_tasks(tasks);
  if (done.size() == 1) return {SurfaceKind::completed, done.front(), std::nullopt};
  // With three unread results the latest is shown and the count is 3, the shown task included.
  if (done.size() > 1) return {SurfaceKind::completed, latest_task(done), done.size()};
  return {};
}

nlohmann::ordered_json surface_state_json(const SurfaceState& state) {
  nlohmann::ordered_json j;
  j["kind"] = kind_name(state.kind);
  // A state of another kind that lacks its task also yields the kind alone, which guards the
  // dereference below.
  if (state.kind == SurfaceKind::idle || !state.task) return j;
  j["task"] = task_record_json(*state.task);
  if (state.kind == SurfaceKind::completed) {
    // A constant rather than the task's own flag, as derive_surface_state puts only unread tasks
    // in this state.
    j["unread"] = true;
    if (state.merged_count) j["merged_count"] = *state.merged_count;
  }
  return j;
}

std::string serialize_surface_state(const SurfaceState& state) {
  // With the replace handler, invalid UTF-8 in a task's text becomes U+FFFD, where the default
  // handler would throw; -1 keeps the output on one line.
  return surface_state_json(state).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace quillmoth
