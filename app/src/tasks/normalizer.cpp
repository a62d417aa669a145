/*
 * Turns one JSON object into a task event in two attempts: the canonical reader goes first, and
 * what it declines is read through ordered lists of alternative keys. On the second route the
 * payload is the file's "vendor" value or, without one, the file itself, so both references can
 * name the same object. Field extraction fills the event, antigravity then adjusts the kind and
 * summary, and the summary is cleaned last. Nothing is remembered between calls.
 */
#include "tasks/normalizer.h"

#include <array>
#include <utility>

#include "tasks/task_text.h"
#include "base/timestamps.h"
#include "base/util/log.h"
#include "base/util/utf8.h"
#include "base/util/uuid.h"

namespace quillmoth {
namespace {

using nlohmann::json;
using K = TaskEventKind;

// One key of an alias list: which object it is looked up in, and the key.
struct Key {
  // Borrowed, not owned: the object must outlive the first_of call that the list is built for.
  const json* in;
  std::string_view name;
};

// A payload that is a string, number or array has no keys, so a list simply moves on to its file
// entries.
std::optional<std::string> counts(const json& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  return json_string_value(&*it);
}

// The order of the list is the precedence, and an empty text does not count:
// {"task_title":"","prompt":"P"} yields "P".
std::optional<std::string> first_of(std::initializer_list<Key> keys) {
  for (const Key& k : keys)
    if (auto v = counts(*k.in, k.name)) return v;
  return std::nullopt;
}

// The array rule: the first key's value, or the second's only when the first is
// missing; it must be a non-empty array whose first element is a string.
std::optional<std::string> array_rule(const json& p, std::string_view first, std::string_view second) {
  if (!p.is_object()) return std::nullopt;
  auto it = p.find(first);
  // Only absence leads to the second key. With "workspace_roots":"/str" and
  // "workspacePaths":["/good"] the first is present but no array, so the result is none, not
  // "/good".
  if (it == p.end()) it = p.find(second);
  if (it == p.end() || !it->is_array() || it->empty() || !(*it)[0].is_string()) return std::nullopt;
  return (*it)[0].get<std::string>();
}

// Line feeds must survive this filter because clean_title cuts at the first one afterwards; tabs
// stay inside the title.
bool is_dropped_control(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Drops control characters, keeps the first line, trims it, then limits it to 80 scalars. A
// candidate of "\nsecond" has an empty first line and gives none; later lines are not tried.
std::optional<std::string> clean_title(const std::string& candidate) {
  std::string cleaned;
  for (std::size_t pos = 0; pos < candidate.size();) {
    std::size_t start = pos;
    // decode_at moves pos past the character, so start to pos are its original bytes, copied
    // unchanged.
    char32_t c = utf8::decode_at(candidate, pos);
    if (!is_dropped_control(c)) cleaned.append(candidate, start, pos - start);
  }
  std::string_view line = cleaned;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) line = line.substr(0, lf);
  line = utf8::trim_white_space(line);
  if (line.empty()) return std::nullopt;
  // line is a view into the local cleaned, so the result has to be a copy.
  return std::string(utf8::first_scalars(line, 80));
}

// Matching is exact and case-sensitive, so every accepted spelling needs its own entry: "stop" and
// "Stop" are both here, while "STOP" matches nothing.
constexpr std::pair<std::string_view, K> kKindWords[] = {
    {"start", K::started}, {"started", K::started}, {"running", K::started}, {"BeforeAgent", K::started},
    {"task.started", K::started}, {"SessionStart", K::started}, {"PreInvocation", K::started},
    {"agent-turn-start", K::started}, {"UserPromptSubmit", K::started}, {"user_prompt_submit", K::started},
    {"beforeSubmitPrompt", K::started},
    {"progress", K::progress}, {"AfterTool", K::progress}, {"PreToolUse", K::progress}, {"PostToolUse", K::progress},
    {"postToolUse", K::progress}, {"pre_tool_use", K::progress}, {"task.progress", K::progress},
    {"post_tool_use", K::progress}, {"PostInvocation", K::progress}, {"PostToolUseFailure", K::progress},
    {"afterAgentResponse", K::progress}, {"post_tool_use_failure", K::progress},
    {"ask", K::waiting}, {"waiting", K::waiting}, {"needs-input", K::waiting}, {"task.waiting", K::waiting},
    {"stop", K::completed}, {"Stop", K::completed}, {"success", K::completed}, {"complete", K::completed},
    {"completed", K::completed}, {"AfterAgent", K::completed}, {"StopFailure", K::completed},
    {"stop_failure", K::completed}, {"task.completed", K::completed}, {"agent-turn-complete", K::completed},
    {"error", K::failed}, {"failed", K::failed}, {"errored", K::failed}, {"task.failed", K::failed},
    {"aborted", K::cancelled}, {"canceled", K::cancelled}, {"cancelled", K::cancelled}, {"task.cancelled", K::cancelled},
    {"task.discovered", K::discovered},
};

std::optional<K> kind_word(std::string_view word) {
  for (const auto& [w, k] : kKindWords)
    if (w == word) return k;
  return std::nullopt;
}

// Touches ASCII letters only and ignores the locale, so "user_cancelled" can meet the upper-case
// names in reason_rule.
std::string ascii_upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// A set kind settles a Stop outright. Without one the status decides, and cancelled_by_default
// picks the outcome when the status reports no failure. The summary applies to other hooks too.
struct ReasonRule {
  std::optional<K> kind;  // none: decided by the status
  bool cancelled_by_default = false;
  std::optional<std::string_view> summary;
};

// Expects text already in upper case. A missing reason and an unrecognised one both give the empty
// rule, which leaves a Stop to its status.
ReasonRule reason_rule(const std::optional<std::string>& reason) {
  if (!reason) return {};
  const std::string& r = *reason;
  if (r == "ERROR") return {K::failed};
  if (r == "MAX_INVOCATIONS" || r == "MAX_FORCED_INVOCATIONS" || r == "MAX_STEPS_EXCEEDED") {
    return {K::failed, false, "达到最大执行步数上限"};
  }
  if (r == "MAX_TOKEN_BUDGET_EXCEEDED") return {K::failed, false, "超出 Token 上限"};
  if (r == "CANCELED" || r == "CANCELLED" || r == "USER_CANCELED" || r == "USER_CANCELLED") return {K::cancelled};
  if (r == "MODEL_STOP" || r == "NO_TOOL_CALL" || r == "INJECTED_RESPONSE" || r == "TERMINAL_STEP_TYPE") {
    return {K::completed};
  }
  // Status "error" still makes this failed; otherwise the Stop counts as cancelled instead of
  // completed.
  if (r == "TERMINAL_CUSTOM_HOOK") return {std::nullopt, true};
  return {};
}

}  // namespace

std::optional<std::string> first_string_value(const json& value, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (auto v = counts(value, k)) return v;
  return std::nullopt;
}

TaskEventKind detect_event_kind(const json& payload, const json& file) {
  // The objects form the outer loop, so the payload's last key beats the file's first:
  // "hook_event_name":"Stop" in the payload wins over "type":"task.started" in the file. An
  // unknown word does not end the search, so "type":"weird" with "status":"running" gives started.
  for (const json* obj : {&payload, &file}) {
    for (std::string_view key : {"type", "event", "status", "hook_event_name", "hookEventName"}) {
      if (auto word = counts(*obj, key))
        if (auto kind = kind_word(*word)) return *kind;
    }
  }
  return K::completed;
}

TaskEvent extract_event_fields(TaskSource source, const json& p, const json& f) {
  TaskEvent e;
  // With no explicit id the generation id serves as event id, so such payloads of one generation
  // share it.
  e.event_id = first_of({{&f, "eventId"}, {&f, "event_id"}, {&p, "eventId"}, {&p, "event_id"}, {&p, "id"},
                         {&p, "generation_id"}, {&p, "generationId"}})
                   .value_or(std::string());
  // A generated id differs on each call: reading the same file without ids twice gives two
  // distinct events.
  if (e.event_id.empty()) e.event_id = new_uuid_v4();
  e.task_id = first_of({{&f, "taskId"}, {&f, "task_id"}, {&p, "taskId"}, {&p, "task_id"}, {&p, "thread_id"},
                        {&p, "thread-id"}, {&p, "threadId"}, {&p, "conversation_id"}, {&p, "conversationId"},
                        {&p, "session_id"}, {&p, "sessionId"}})
                  .value_or(std::string());
  if (e.task_id.empty()) e.task_id = new_uuid_v4();
  e.occurred_at = first_of({{&f, "occurredAt"}, {&f, "occurred_at"}, {&p, "occurredAt"}, {&p, "timestamp"}, {&p, "time"}})
                      .value_or(std::string());
  if (e.occurred_at.empty()) e.occurred_at = now_rfc3339_ms();
  e.generation_id = first_of({{&p, "generation_id"}, {&p, "generationId"}});
  // Here the session id leads, whereas task_id prefers the thread: session "s1" with thread "th"
  // gives session_id "s1" and task_id "th".
  e.session_id = first_of({{&p, "session_id"}, {&p, "sessionId"}, {&p, "thread_id"}, {&p, "conversation_id"},
                           {&p, "conversationId"}});
  e.project_name = first_of({{&p, "project_name"}, {&p, "projectName"}, {&p, "project"}});
  e.workspace_path = first_of({{&p, "cwd"}, {&p, "workspace_path"}, {&p, "workspacePath"}, {&p, "workspaceRoot"},
                               {&p, "workspace"}});
  if (!e.workspace_path) {
    // array_rule accepts an empty first element, so the empty path is rejected here.
    if (auto root = array_rule(p, "workspace_roots", "workspacePaths"); root && !root->empty()) e.workspace_path = root;
  }
  auto title = first_of({{&f, "title"}, {&p, "title"}, {&p, "task_title"}, {&p, "taskTitle"}, {&p, "prompt"},
                         {&p, "lastUserInput"}, {&p, "last_user_input"}});
  // The candidate is chosen before it is cleaned. If cleaning leaves nothing, the title stays
  // empty even when a later key holds usable text.
  if (!title) title = array_rule(p, "input_messages", "input-messages");
  if (title) e.title = clean_title(*title);
  e.summary = first_of({{&f, "summary"}, {&p, "summary"}, {&p, "last-assistant-message"},
                        {&p, "last_assistant_message"}, {&p, "message"}, {&p, "text"}});
  e.deep_link = first_of({{&f, "deepLink"}, {&f, "deep_link"}, {&p, "deepLink"}, {&p, "deep_link"}, {&p, "url"}});
  e.kind = detect_event_kind(p, f);
  e.source = source;
  return e;
}

// Starts from the generic kind and replaces it only for the hooks named below; hook "Other" with
// "type":"ask" stays waiting.
TaskEvent normalize_antigravity_payload(const json& p, const json& f) {
  TaskEvent e = extract_event_fields(TaskSource::antigravity, p, f);
  auto hook = first_of({{&p, "hookEventName"}, {&p, "hook_event_name"}, {&f, "hookEventName"}, {&f, "hook_event_name"}});
  auto reason_text = first_of({{&p, "terminationReason"}, {&p, "termination_reason"}, {&f, "terminationReason"},
                               {&f, "termination_reason"}});
  std::optional<std::string> reason;
  if (reason_text) reason = ascii_upper(*reason_text);
  ReasonRule rule = reason_rule(reason);

  if (hook == "Stop") {
    if (rule.kind) {
      e.kind = *rule.kind;
    } else {
      auto status = first_of({{&p, "status"}, {&f, "status"}});
      // Unlike the reason, the status is compared as written, so "Failed" is not a match.
      bool failed = status == "failed" || status == "error";
      e.kind = failed ? K::failed : (rule.cancelled_by_default ? K::cancelled : K::completed);
    }
  } else if (hook == "SessionStart" || hook == "PreInvocation") {
    e.kind = K::started;
  } else if (hook == "PostToolUse" || hook == "PostInvocation") {
    e.kind = K::progress;
  }
  // Independent of the hook: PreInvocation with MAX_STEPS_EXCEEDED is started yet carries the
  // step-limit text. A summary in the input takes precedence.
  if (!e.summary && rule.summary) e.summary = std::string(*rule.summary);
  return e;
}

Result<TaskEvent> normalize_hook_payload(TaskSource source, const json& payload, const json& file) {
  if (source == TaskSource::unknown) return fail("unknown source");
  // JSON access and string building can throw; callers get a failed result instead of an
  // exception.
  try {
    if (source == TaskSource::antigravity) return normalize_antigravity_payload(payload, file);
    return extract_event_fields(source, payload, file);
  } catch (...) {
    return fail("adapter panicked");
  }
}

Result<TaskEvent> normalize_hook_payload_source(const json& file, std::optional<TaskSource> hint) {
  if (auto canonical = read_task_event(file)) {
    canonical->summary = clean_display_text(canonical->summary);
    canonical->raw.reset();
    // The hint only fills an unknown source; a source the canonical form names is kept.
    if (canonical->source == TaskSource::unknown && hint) canonical->source = *hint;
    return *canonical;
  }
  std::optional<TaskSource> source;
  if (file.is_object()) {
    if (auto it = file.find("source"); it != file.end()) {
      // An unreadable source leaves the optional empty, which lets the hint replace it below.
      if (auto s = task_source_from_json(*it)) source = *s;
    }
  }
  if (!source) source = hint;
  const json* payload = &file;
  if (file.is_object()) {
    if (auto it = file.find("vendor"); it != file.end()) payload = &*it;
  }
  auto event = normalize_hook_payload(source.value_or(TaskSource::unknown), *payload, file);
  if (!event) {
    // The specific cause goes to the log only; the caller receives one fixed text whatever went
    // wrong.
    log::warn("normalizer", "adapter failed", {{"error", event.error()}});
    return fail(std::string(kUnusablePayloadText));
  }
  event->summary = clean_display_text(event->summary);
  event->raw.reset();
  return event;
}

}  // namespace quillmoth
