// What the store needs of the Codex desktop live tracker: its thread bindings, the
// activity event it builds for a generation boundary, and the ChatGPT web host that
// the desktop app's conversation links point to.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tasks/task_event.h"

namespace quillmoth {

// The ChatGPT web host of conversation links ("https://<host>/c/<id>"). One value for
// the whole application: the store's discovered rule and the tracker's links use it.
inline constexpr std::string_view kChatGptWebHost = "chatgpt.com";

// Task ids and event-id prefixes of the Codex desktop monitors.
inline constexpr std::string_view kCodexWorkLocalPrefix = "codex-work-local:";
inline constexpr std::string_view kCodexWorkActivityPrefix = "codex-work-activity:";
inline constexpr std::string_view kCodexWorkCatalogPrefix = "codex-work:";

// The state of the live tracker, as far as the store sees it: the desktop app's
// client-thread bindings (conversation key -> Codex thread id), none until loaded.
struct CodexWorkLiveState {
  std::optional<std::map<std::string, std::string, std::less<>>> thread_bindings;
};

// The thread id bound to a conversation key; a key beginning "local-chatgpt:" is looked
// up without that prefix. None when unbound or when no bindings are loaded.
std::optional<std::string> lookup_codex_thread_binding(const CodexWorkLiveState& state,
                                                       std::string_view conversation_key);

// The activity event for one generation boundary of a Codex desktop task:
// id "codex-work-activity:<task>:<generation>:start|end", kind started or
// activity_ended, source codex, session id = task id; a "codex-work-local:" task gets
// the title "ChatGPT Work 对话", any other task the link "https://<host>/c/<task>".
TaskEvent codex_work_activity_event(std::string_view task_id, std::string_view generation_id,
                                    std::string_view occurred_at, bool ended);

// True when `link` is an HTTPS address on the ChatGPT web host whose path is exactly
// "/c/" followed by `task_id` (a query or fragment may follow).
bool is_chatgpt_conversation_link(std::string_view link, std::string_view task_id);

}  // namespace quillmoth
