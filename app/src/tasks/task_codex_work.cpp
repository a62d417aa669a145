/*
 * Links the Codex desktop tracker's conversation ids to threads, events and web links. The binding
 * lookup reads the state passed in and changes nothing. The event builder derives its id from
 * task, generation and boundary, and the link check accepts the same address form that the builder
 * writes for a task that is not local.
 */
#include "tasks/task_codex_work.h"

#include <algorithm>
#include <cctype>

namespace quillmoth {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: std::tolower is undefined for a negative char, which a byte above
           // 127 can be.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> lookup_codex_thread_binding(const CodexWorkLiveState& state,
                                                       std::string_view key) {
  if (!state.thread_bindings) return std::nullopt;
  constexpr std::string_view kLocalChatGpt = "local-chatgpt:";
  if (key.starts_with(kLocalChatGpt)) key.remove_prefix(kLocalChatGpt.size());
  // The map's std::less<> comparator lets find take the string_view without building a string.
  // "local-chatgpt:abc" and "abc" reach the same entry.
  auto it = state.thread_bindings->find(key);
  if (it == state.thread_bindings->end()) return std::nullopt;
  return it->second;
}

TaskEvent codex_work_activity_event(std::string_view task_id, std::string_view generation_id,
                                    std::string_view occurred_at, bool ended) {
  TaskEvent e;
  // The time is not part of the id, so reporting the same boundary twice gives the same id: task
  // "t1", generation "g1" gives "codex-work-activity:t1:g1:start".
  e.event_id = std::string(kCodexWorkActivityPrefix) + std::string(task_id) + ":" +
               std::string(generation_id) + (ended ? ":end" : ":start");
  e.task_id = std::string(task_id);
  e.occurred_at = std::string(occurred_at);
  e.kind = ended ? TaskEventKind::activity_ended : TaskEventKind::started;
  e.source = TaskSource::codex;
  e.generation_id = std::string(generation_id);
  e.session_id = std::string(task_id);
  if (task_id.starts_with(kCodexWorkLocalPrefix)) {
    e.title = "ChatGPT Work 对话";
  } else {
    e.deep_link = "https://" + std::string(kChatGptWebHost) + "/c/" + std::string(task_id);
  }
  return e;
}

bool is_chatgpt_conversation_link(std::string_view link, std::string_view task_id) {
  constexpr std::string_view kScheme = "https://";
  if (link.size() < kScheme.size() || !iequals(link.substr(0, kScheme.size()), kScheme)) return false;
  link.remove_prefix(kScheme.size());
  // A query or fragment can also end the host, so all three marks are searched for.
  const std::size_t slash = link.find_first_of("/?#");
  const std::string_view host = link.substr(0, slash);
  if (!iequals(host, kChatGptWebHost)) return false;  // also refuses ports and user info
  // Must come before the next substr, which throws when its start is npos.
  if (slash == std::string_view::npos) return false;
  std::string_view rest = link.substr(slash);
  const std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  // The length test runs first, so substr(3) cannot start past the end of a short path. For id
  // "abc", "/c/abc?x=1" leaves a path of 3 + 3 characters and matches, while "/c/abc/" has 7 and
  // does not. The id is compared with case.
  return path.size() == 3 + task_id.size() && path.starts_with("/c/") && path.substr(3) == task_id;
}

}  // namespace quillmoth
