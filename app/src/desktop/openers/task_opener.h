// Going to a task: mark it read and broadcast, then bring back what belongs to it (the
// Codex desktop conversation, the Marvis conversation, the task's link, the Codex thread
// link, or the agent's window, app or command-line tool by its source).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tasks/task_record.h"
#include "desktop/openers/agent_windows.h"
#include "base/util/result.h"

namespace quillmoth::openers {

// What the opener reaches. Empty hooks count as "did not work".
struct OpenerServices {
  std::function<Result<std::optional<TaskRecord>>(const std::string& id)> get_task;
  std::function<void(const std::string& id)> mark_read;  // failures are dropped
  std::function<Result<std::vector<TaskRecord>>()> recent_tasks;
  std::function<void()> broadcast_tasks;
  // Hands a link to the system's default handler (the shell's opener).
  std::function<Status(std::string_view)> open_default;
  // A web link through the chosen browser, else the default handler.
  std::function<bool(std::string_view)> open_web;
  // Starts a program by name with exactly these arguments, never waited for.
  std::function<bool(const std::string&, const std::vector<std::string>&)> spawn;
  // Starts a command-line tool in its own terminal window.
  std::function<bool(const std::string&, const std::vector<std::string>&)> start_in_terminal;
  AgentWindows* windows = nullptr;  // none: no agent window can be brought forward
  // Whether the Codex window of that process already shows the conversation.
  std::function<bool(std::uint32_t pid, const std::string& uuid)> codex_window_shows_thread;
  // The Marvis conversation link of a task id, when one can be built.
  std::function<std::optional<std::string>(const std::string& id)> marvis_deep_link;
  std::string chat_web_host = "chatgpt.com";
  std::function<std::chrono::steady_clock::time_point()> now;   // none: steady clock
  std::function<void(std::chrono::milliseconds)> sleep;         // none: sleeps
  std::chrono::milliseconds codex_launch_wait{6000};
  std::chrono::milliseconds codex_poll{150};
};

struct OpenResult {
  enum class Kind { done, hint, failed } kind = Kind::done;
  std::string text;
  static OpenResult done() { return {}; }
  static OpenResult hint(std::string t) { return {Kind::hint, std::move(t)}; }
  static OpenResult failed(std::string t) { return {Kind::failed, std::move(t)}; }
  bool operator==(const OpenResult&) const = default;
};

// A UUID in its 36-character hyphenated form (any letter case), lower-cased; none else.
std::optional<std::string> parse_uuid(std::string_view text);
// "codex-work-local:" + UUID, or a UUID whose link is exactly https://<host>/c/<id>.
bool is_codex_work_task(const TaskRecord& task, std::string_view chat_host);
// 1 to 256 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_resumable_grok_id(std::string_view id);

OpenResult open_task_target(OpenerServices& s, const std::string& task_id);
// The first of the newest tasks that waits, failed or is unread; nothing when none.
// A hint is not shown; only a failure text comes back.
Status open_latest_task(OpenerServices& s);

// A web link through open_web; any other link only when is_openable_link allows it.
bool open_link(OpenerServices& s, std::string_view link);
void open_marvis_task(OpenerServices& s, const TaskRecord& task);
void launch_agent_app(OpenerServices& s, const TaskRecord& task);

}  // namespace quillmoth::openers
