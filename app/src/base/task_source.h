// The task source: which agent a task, an event or a unit of usage came from, and which
// hook adapter is meant. Shared by the settings, the store, the inbox and every monitor.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace quillmoth {

enum class TaskSource {
  codex,
  cursor,
  grok_cli,
  gemini_cli,
  workbuddy,
  marvis,
  dsh_desktop,
  zcode,
  antigravity,
  unknown,
};

// Every source in declaration order.
inline constexpr std::array<TaskSource, 10> kAllTaskSources = {
    TaskSource::codex,     TaskSource::cursor, TaskSource::grok_cli,    TaskSource::gemini_cli,
    TaskSource::workbuddy, TaskSource::marvis, TaskSource::dsh_desktop, TaskSource::zcode,
    TaskSource::antigravity, TaskSource::unknown,
};

// The nine agents that have an adapter (every source but unknown), in declaration order.
inline constexpr std::array<TaskSource, 9> kAdapterSources = {
    TaskSource::codex,     TaskSource::cursor, TaskSource::grok_cli,    TaskSource::gemini_cli,
    TaskSource::workbuddy, TaskSource::marvis, TaskSource::dsh_desktop, TaskSource::zcode,
    TaskSource::antigravity,
};

// The text form: "codex", "cursor", "grok-cli", "gemini-cli", "workbuddy", "marvis",
// "dsh-desktop", "zcode", "antigravity", "unknown".
constexpr std::string_view task_source_text(TaskSource s) {
  switch (s) {
    case TaskSource::codex: return "codex";
    case TaskSource::cursor: return "cursor";
    case TaskSource::grok_cli: return "grok-cli";
    case TaskSource::gemini_cli: return "gemini-cli";
    case TaskSource::workbuddy: return "workbuddy";
    case TaskSource::marvis: return "marvis";
    case TaskSource::dsh_desktop: return "dsh-desktop";
    case TaskSource::zcode: return "zcode";
    case TaskSource::antigravity: return "antigravity";
    case TaskSource::unknown: return "unknown";
  }
  return "unknown";
}

// Strict reading: exactly one of the ten texts (case matters), else none.
constexpr std::optional<TaskSource> task_source_from_text(std::string_view text) {
  for (TaskSource s : kAllTaskSources) {
    if (task_source_text(s) == text) return s;
  }
  return std::nullopt;
}

// Lenient reading used for the store's own column: any other text is unknown.
constexpr TaskSource task_source_or_unknown(std::string_view text) {
  return task_source_from_text(text).value_or(TaskSource::unknown);
}

}  // namespace quillmoth
