// The task event every monitor and the inbox hand to the store, its two word sets (event
// kind, task status) and the reading of an event file in canonical JSON form.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/task_source.h"
#include "base/util/result.h"

namespace quillmoth {

enum class TaskEventKind {
  discovered,
  activity_ended,
  started,
  progress,
  waiting,
  completed,
  failed,
  cancelled,
};

inline constexpr std::array<TaskEventKind, 8> kAllTaskEventKinds = {
    TaskEventKind::discovered, TaskEventKind::activity_ended, TaskEventKind::started,
    TaskEventKind::progress,   TaskEventKind::waiting,        TaskEventKind::completed,
    TaskEventKind::failed,     TaskEventKind::cancelled,
};

// "task.discovered", "task.activity_ended", "task.started", "task.progress",
// "task.waiting", "task.completed", "task.failed", "task.cancelled".
std::string_view task_event_kind_name(TaskEventKind kind);

// Exact, case-sensitive; any other text fails with a message listing the eight names.
Result<TaskEventKind> parse_task_event_kind(std::string_view text);

enum class TaskStatus { unknown, running, waiting, completed, failed, cancelled };

// "unknown", "running", "waiting", "completed", "failed", "cancelled".
std::string_view task_status_name(TaskStatus status);

// The store's lenient reading of its status column: any text outside the six reads as
// running. Never fails.
TaskStatus parse_task_status(std::string_view text);

// The text of a source as written in JSON, the store and the usage rows.
inline std::string_view task_source_name(TaskSource s) { return task_source_text(s); }

// The store's lenient reading of its source column: any other text is unknown.
inline TaskSource parse_task_source(std::string_view text) { return task_source_or_unknown(text); }

// One thing an agent did. Optional texts are absent or non-empty.
struct TaskEvent {
  std::string event_id;
  std::string task_id;
  std::string occurred_at;
  TaskEventKind kind = TaskEventKind::discovered;
  TaskSource source = TaskSource::unknown;
  std::optional<std::string> generation_id;
  std::optional<std::string> session_id;
  std::optional<std::string> parent_task_id;
  std::optional<std::string> project_name;
  std::optional<std::string> workspace_path;
  std::optional<std::string> title;
  std::optional<std::string> summary;
  std::optional<std::string> deep_link;
  // The agent's payload unchanged; never stored.
  std::optional<nlohmann::json> raw;
};

// The text of a JSON value that is a non-empty string; none for a missing value, any
// other JSON type and the empty string.
std::optional<std::string> json_string_value(const nlohmann::json* value);

// A source from JSON: one of the ten texts, or a one-member object whose key is one of
// them and whose value is null. Anything else fails.
Result<TaskSource> task_source_from_json(const nlohmann::json& value);

// Reads an event in canonical form: an object whose "eventId", "taskId", "occurredAt"
// are non-empty strings and whose "type" is one of the eight kind names. A bad or
// missing source reads as unknown; "summary" is cleaned for display, "title" is not;
// "raw" is copied whenever present (null included). Anything else gives none.
std::optional<TaskEvent> read_task_event(const nlohmann::json& value);

}  // namespace quillmoth
