// One task as the front end receives it (TaskRecord) and its button (TaskAction), with
// their compact JSON form: keys in declaration order, absent members left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tasks/task_event.h"

namespace quillmoth {

struct TaskAction {
  std::string label;
  std::optional<std::string> deep_link;
  bool operator==(const TaskAction&) const = default;
};

struct TaskRecord {
  std::string id;
  TaskSource source = TaskSource::unknown;
  std::string title;
  std::optional<std::string> summary;
  TaskStatus status = TaskStatus::unknown;
  std::optional<std::string> started_at;
  std::string updated_at;
  std::optional<std::string> completed_at;
  bool unread = false;
  std::optional<TaskAction> action;
  bool operator==(const TaskRecord&) const = default;
};

// {"label", "deepLink"?}
nlohmann::ordered_json task_action_json(const TaskAction& action);
// {"id","source","title","summary"?,"status","startedAt"?,"updatedAt","completedAt"?,
//  "unread","action"?}
nlohmann::ordered_json task_record_json(const TaskRecord& task);
// A JSON array of records in the given order (the "tasks-updated" payload).
nlohmann::ordered_json task_records_json(const std::vector<TaskRecord>& tasks);

}  // namespace quillmoth
