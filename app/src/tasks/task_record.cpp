/*
 * Builds the JSON for task lists from the inside out: a list calls the record builder for each
 * task, and that calls the action builder when the task has an action. ordered_json keeps
 * insertion order, so the order of the assignments is the order of the keys.
 */
#include "tasks/task_record.h"

namespace quillmoth {

nlohmann::ordered_json task_action_json(const TaskAction& action) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["label"] = action.label;
  if (action.deep_link) j["deepLink"] = *action.deep_link;
  return j;
}

nlohmann::ordered_json task_record_json(const TaskRecord& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = t.id;
  j["source"] = task_source_name(t.source);
  j["title"] = t.title;
  if (t.summary) j["summary"] = *t.summary;
  j["status"] = task_status_name(t.status);
  if (t.started_at) j["startedAt"] = *t.started_at;
  j["updatedAt"] = t.updated_at;
  if (t.completed_at) j["completedAt"] = *t.completed_at;
  j["unread"] = t.unread;
  if (t.action) j["action"] = task_action_json(*t.action);
  return j;
}

nlohmann::ordered_json task_records_json(const std::vector<TaskRecord>& tasks) {
  // Starting from an explicit array makes an empty list print as [] and not as null.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& t : tasks) arr.push_back(task_record_json(t));
  return arr;
}

}  // namespace quillmoth
