// Turns the JSON object of one inbox file into a task event: the canonical form as it
// is, or an agent's hook payload read through per-member lists of alternative keys.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tasks/task_event.h"
#include "base/util/result.h"

namespace quillmoth {

inline constexpr std::string_view kUnusablePayloadText = "payload could not be normalized";

// The canonical reading first; else the hook reading with the source from the file's
// "source", the hint, or unknown. The summary is cleaned for display and raw dropped.
// A refused payload logs "adapter failed" (field error) and fails with
// "payload could not be normalized".
Result<TaskEvent> normalize_hook_payload_source(const nlohmann::json& file, std::optional<TaskSource> hint);

// The adapter step for a source: unknown fails with "unknown source"; antigravity has
// its own step; any fault inside a step gives "adapter panicked".
Result<TaskEvent> normalize_hook_payload(TaskSource source, const nlohmann::json& payload, const nlohmann::json& file);

// Every member from its list of keys (file object first where the list says so); fresh
// UUIDs and the current time stand in for missing ids and time. Never fails.
TaskEvent extract_event_fields(TaskSource source, const nlohmann::json& payload, const nlohmann::json& file);

// The kind from the first kind word under "type", "event", "status", "hook_event_name",
// "hookEventName", in the payload and then the file object; completed when none.
TaskEventKind detect_event_kind(const nlohmann::json& payload, const nlohmann::json& file);

// extract_event_fields for antigravity, with the kind and a default summary taken from
// its hook event name and termination reason.
TaskEvent normalize_antigravity_payload(const nlohmann::json& payload, const nlohmann::json& file);

// The text of the first key whose value is a non-empty string; none when `value` is no
// object or no key counts.
std::optional<std::string> first_string_value(const nlohmann::json& value, std::initializer_list<std::string_view> keys);

}  // namespace quillmoth
