/*
 * Translates event kinds and statuses to and from their text, and reads a JSON event into a
 * TaskEvent. Parsing searches through the naming functions, so each word is spelled in one place
 * for both directions. The reader is strict about the four members that identify an event and
 * lenient about the rest: a bad optional member is dropped and the event is kept. Event kinds fail
 * on unknown text, whereas statuses fall back to running.
 */
#include "tasks/task_event.h"

#include <fmt/format.h>

#include "tasks/task_text.h"

namespace quillmoth {

std::string_view task_event_kind_name(TaskEventKind kind) {
  switch (kind) {
    case TaskEventKind::discovered: return "task.discovered";
    case TaskEventKind::activity_ended: return "task.activity_ended";
    case TaskEventKind::started: return "task.started";
    case TaskEventKind::progress: return "task.progress";
    case TaskEventKind::waiting: return "task.waiting";
    case TaskEventKind::completed: return "task.completed";
    case TaskEventKind::failed: return "task.failed";
    case TaskEventKind::cancelled: return "task.cancelled";
  }
  // Reached only by a value outside the enumerators; it agrees with the default kind of TaskEvent.
  return "task.discovered";
}

Result<TaskEventKind> parse_task_event_kind(std::string_view text) {
  // A new kind must be added to kAllTaskEventKinds as well as to the switch, or its name will not
  // parse. The list in the message below is written by hand and needs the same change.
  for (TaskEventKind k : kAllTaskEventKinds) {
    if (task_event_kind_name(k) == text) return k;
  }
  return fail(fmt::format(
      "unknown task event kind `{}`, expected one of `task.discovered`, `task.activity_ended`, "
      "`task.started`, `task.progress`, `task.waiting`, `task.completed`, `task.failed`, "
      "`task.cancelled`",
      text));
}

std::string_view task_status_name(TaskStatus status) {
  switch (status) {
    case TaskStatus::unknown: return "unknown";
    case TaskStatus::running: return "running";
    case TaskStatus::waiting: return "waiting";
    case TaskStatus::completed: return "completed";
    case TaskStatus::failed: return "failed";
    case TaskStatus::cancelled: return "cancelled";
  }
  return "running";
}

TaskStatus parse_task_status(std::string_view text) {
  // Running is left out of the list because the fallback returns it anyway.
  for (TaskStatus s : {TaskStatus::unknown, TaskStatus::waiting, TaskStatus::completed,
                       TaskStatus::failed, TaskStatus::cancelled}) {
    if (task_status_name(s) == text) return s;
  }
  return TaskStatus::running;
}

std::optional<std::string> json_string_value(const nlohmann::json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  // A reference is enough for the empty check; the text is copied only when it is returned.
  const auto& s = value->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

Result<TaskSource> task_source_from_json(const nlohmann::json& value) {
  if (value.is_string()) {
    if (auto s = task_source_from_text(value.get_ref<const std::string&>())) return *s;
    return fail(fmt::format("unknown task source `{}`", value.get_ref<const std::string&>()));
  }
  // The size is tested before begin() is read, so an empty object never reaches it. {"codex":
  // null} reads as codex; {"codex": 1} falls through to the invalid type error.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    if (auto s = task_source_from_text(value.begin().key())) return *s;
    return fail(fmt::format("unknown task source `{}`", value.begin().key()));
  }
  return fail(fmt::format("invalid type: {}, expected a task source", value.type_name()));
}

namespace {

// A null pointer means the key is absent, while a key holding JSON null gives a pointer to that
// null. The pointer is into obj and lasts only as long as obj is unchanged.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// The required members are checked first, in turn, and the first bad one ends the reading. Nothing
// is reported about which one it was.
std::optional<TaskEvent> read_task_event(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  TaskEvent e;
  auto id = json_string_value(member(value, "eventId"));
  if (!id) return std::nullopt;
  auto task = json_string_value(member(value, "taskId"));
  if (!task) return std::nullopt;
  auto at = json_string_value(member(value, "occurredAt"));
  if (!at) return std::nullopt;
  auto type = json_string_value(member(value, "type"));
  if (!type) return std::nullopt;
  auto kind = parse_task_event_kind(*type);
  if (!kind) return std::nullopt;
  e.event_id = std::move(*id);
  e.task_id = std::move(*task);
  e.occurred_at = std::move(*at);
  e.kind = *kind;
  if (const auto* src = member(value, "source")) {
    // On failure the error is dropped and the source keeps its default, unknown.
    if (auto s = task_source_from_json(*src)) e.source = *s;
  }
  // An empty string or a value of another type becomes absent here, which keeps the rule that
  // optional texts are absent or non-empty.
  e.generation_id = json_string_value(member(value, "generationId"));
  e.session_id = json_string_value(member(value, "sessionId"));
  e.parent_task_id = json_string_value(member(value, "parentTaskId"));
  e.project_name = json_string_value(member(value, "projectName"));
  e.workspace_path = json_string_value(member(value, "workspacePath"));
  e.title = json_string_value(member(value, "title"));
  e.summary = clean_display_text(json_string_value(member(value, "summary")));
  e.deep_link = json_string_value(member(value, "deepLink"));
  // Tests for the key and not the value, so "raw": null gives a set optional holding JSON null.
  if (const auto* raw = member(value, "raw")) e.raw = *raw;
  return e;
}

}  // namespace quillmoth
