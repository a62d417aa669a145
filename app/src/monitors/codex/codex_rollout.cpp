#include "monitors/codex/codex_rollout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <expected>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/agent_log_line_limit.h"
#include "base/util/regular_file_read.h"
#include "base/util/unique_fd.h"
#include "base/util/json_types.h"
#include "monitors/codex/codex_monitor.h"
#include "base/util/result.h"
#include "base/util/utf8.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr const char* kInvalidUtf8 = "stream did not contain valid UTF-8";
constexpr const char* kThreadQuery =
    "SELECT id, COALESCE(NULLIF(name, ''), NULLIF(title, '')), cwd, rollout_path\n"
    "FROM threads WHERE id = ?1 AND thread_source = 'user'";

// A line can only be of a known class when one of the five payload types is written in
// it, or when it holds a \u escape that could spell one. Every other line is skipped
// without parsing, which keeps long conversation lines cheap. One pass looks at each
// underscore, the other at each backslash.
bool may_be_known_class(std::string_view line) {
  const char* data = line.data();
  const std::size_t size = line.size();
  // Whether `word` is written in the line with its byte `lead` bytes before `at`.
  auto written = [&](std::size_t at, std::size_t lead, std::string_view word) {
    return at >= lead && size - (at - lead) >= word.size() && std::memcmp(data + at - lead, word.data(), word.size()) == 0;
  };
  for (std::size_t at = 0; at < size;) {
    const void* hit = std::memchr(data + at, '_', size - at);
    if (!hit) break;
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    // The underscore of "task_started", "task_complete", "turn_aborted", "user_message",
    // or the first one of "custom_tool_call_output".
    if (written(at, 4, "task_started") || written(at, 4, "task_complete") || written(at, 4, "turn_aborted") ||
        written(at, 4, "user_message") || written(at, 6, "custom_tool_call_output")) {
      return true;
    }
    // "item_completed" matters only for a user's message; an agent's can be long.
    if (written(at, 4, "item_completed") && line.find("\"UserMessage\"") != std::string_view::npos) return true;
    ++at;
  }
  for (std::size_t at = 0; at < size;) {
    const void* hit = std::memchr(data + at, '\\', size - at);
    if (!hit) break;
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
    if (at + 1 < size && data[at + 1] == 'u') return true;
    at += 2;  // an escaped backslash is no escape of what follows it
  }
  return false;
}

const std::string* string_member(const SortedJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

// The text of a completed item that is the user's own message: how newer Codex writes a
// prompt (its injected context blocks are messages of the model's input, never such items).
const std::string* user_message_item_text(const SortedJson& payload) {
  auto item = payload.find("item");
  if (item == payload.end() || !item->is_object()) return nullptr;
  const std::string* item_type = string_member(*item, "type");
  if (!item_type || *item_type != "UserMessage") return nullptr;
  auto content = item->find("content");
  if (content == item->end() || !content->is_array()) return nullptr;
  for (const SortedJson& part : *content) {
    if (!part.is_object()) continue;
    const std::string* part_type = string_member(part, "type");
    const std::string* text = string_member(part, "text");
    if (part_type && *part_type == "text" && text) return text;
  }
  return nullptr;
}

// Turns one decoded line into an event when it is of a known class, keeping the
// cursor's current turn.
void take_line(std::string_view line, RolloutCursor& cursor, std::vector<RolloutEvent>& out) {
  if (!may_be_known_class(line)) return;
  SortedJson doc = SortedJson::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return;
  const std::string* timestamp = string_member(doc, "timestamp");
  const std::string* type = string_member(doc, "type");
  auto payload_it = doc.find("payload");
  if (!timestamp || !type || payload_it == doc.end() || !payload_it->is_object()) return;
  const SortedJson& payload = *payload_it;
  const std::string* payload_type = string_member(payload, "type");
  if (!payload_type) return;

  RolloutEventKind kind;
  if (*type == "event_msg" && *payload_type == "task_started") {
    kind = RolloutEventKind::started;
  } else if (*type == "event_msg" && *payload_type == "task_complete") {
    kind = RolloutEventKind::completed;
  } else if (*type == "event_msg" && *payload_type == "turn_aborted") {
    kind = RolloutEventKind::cancelled;
  } else if (*type == "response_item" && *payload_type == "custom_tool_call_output" && cursor.current_turn) {
    kind = RolloutEventKind::progress;
  } else if (*type == "event_msg" && (*payload_type == "user_message" || *payload_type == "item_completed")) {
    const std::string* message =
        *payload_type == "user_message" ? string_member(payload, "message") : user_message_item_text(payload);
    if (*payload_type == "item_completed" && !message) return;
    if (message && !cursor.prompt_title) cursor.prompt_title = codex_title_from_text(*message);
    if (!cursor.current_turn) return;
    kind = RolloutEventKind::progress;
  } else {
    return;
  }
  RolloutEvent event{*timestamp, std::nullopt, kind};
  if (const std::string* turn = string_member(payload, "turn_id")) event.turn_id = *turn;
  else event.turn_id = cursor.current_turn;

  if (kind == RolloutEventKind::started) cursor.current_turn = event.turn_id;
  else if (kind != RolloutEventKind::progress) cursor.current_turn.reset();
  out.push_back(std::move(event));
}

// The bytes of the file's first line (up to and without its LF, or the whole file when
// it has none); none when the file cannot be read.
std::optional<std::string> read_first_line(const fs::path& path) {
  // Only a regular file, opened without waiting: a named pipe in a rollout's place must
  // not hold the monitor.
  auto opened = open_regular_file(path);
  if (!opened) return std::nullopt;
  const UniqueFd& f = opened->fd;
  std::string line;
  char buffer[kReadBuffer];
  for (;;) {
    ssize_t n = ::read(f.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return line;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    if (auto lf = chunk.find('\n'); lf != std::string_view::npos) {
      line.append(chunk.substr(0, lf));
      return line.size() <= kMaxAgentLogLineBytes ? std::optional(std::move(line)) : std::nullopt;
    }
    line.append(chunk);
    if (line.size() > kMaxAgentLogLineBytes) return std::nullopt;
  }
}

// The thread named by a first line that is a user session_meta of `session_id`.
std::optional<CodexThread> thread_from_session_meta(const fs::path& rollout, const std::string& session_id) {
  auto line = read_first_line(rollout);
  if (!line || !utf8::is_valid(*line)) return std::nullopt;
  SortedJson doc = SortedJson::parse(*line, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const std::string* type = string_member(doc, "type");
  auto payload = doc.find("payload");
  if (!type || *type != "session_meta" || payload == doc.end() || !payload->is_object()) return std::nullopt;
  const std::string* source = string_member(*payload, "thread_source");
  if (!source || *source != "user") return std::nullopt;
  auto id_it = payload->find("id");
  if (id_it == payload->end()) id_it = payload->find("session_id");
  if (id_it == payload->end() || !id_it->is_string() || id_it->get_ref<const std::string&>() != session_id) {
    return std::nullopt;
  }
  CodexThread thread{session_id, rollout, std::nullopt, std::nullopt};
  if (const std::string* cwd = string_member(*payload, "cwd")) thread.cwd = *cwd;
  return thread;
}

Result<std::optional<std::string>> checked_text(const sqlite::Statement& row, int i, bool optional) {
  std::optional<std::string> value;
  if (optional) {
    auto v = row.optional_text(i);
    if (!v) return std::unexpected(v.error());
    value = std::move(*v);
  } else {
    auto v = row.text(i);
    if (!v) return std::unexpected(v.error());
    value = std::move(*v);
  }
  if (value && !utf8::is_valid(*value)) return fail(fmt::format("Invalid UTF-8 text at index: {}", i));
  return value;
}

// Opens the rollout with its read position at the cursor. A file shorter than the
// cursor was cut back or replaced: it is read again from its start under the same thread.
Result<UniqueFd> open_rollout_at_cursor(const fs::path& path, RolloutCursor& cursor) {
  auto opened = open_regular_file(path);
  if (!opened) return fail(read_failure(opened.error(), {}, ErrnoWords::numbered));
  UniqueFd f = std::move(opened->fd);
  if (opened->size < cursor.offset) {
    cursor.offset = 0;
    cursor.current_turn.reset();
    cursor.pending.clear();
    cursor.undecodable_line.reset();
  }
  if (::lseek(f.get(), static_cast<off_t>(cursor.offset), SEEK_SET) < 0) {
    return fail(Error::from_errno(errno, {}, ErrnoWords::numbered));
  }
  return f;
}

// One finished line (its line feed included) at the cursor: taken, or gone past for its
// length or for never decoding. False ends the read: the line did not decode for the
// first time, and the next read tries it once more before giving up on it.
bool take_finished_rollout_line(std::string_view line, RolloutCursor& cursor, RolloutRead& out) {
  const std::uint64_t start = cursor.offset;
  if (line.size() > kMaxAgentLogLineBytes) {
    ++out.long_lines;
  } else if (!utf8::is_valid(line)) {
    if (cursor.undecodable_line != start) {
      cursor.undecodable_line = start;
      out.error = kInvalidUtf8;
      return false;
    }
    // The same finished line failed before: it never decodes, so go past it.
    cursor.undecodable_line.reset();
    ++out.skipped_lines;
  } else {
    cursor.offset = start + line.size();
    take_line(line, cursor, out.events);
    return true;
  }
  cursor.offset = start + line.size();
  return true;
}

}  // namespace

std::string_view rollout_event_kind_text(RolloutEventKind kind) {
  switch (kind) {
    case RolloutEventKind::started: return "started";
    case RolloutEventKind::progress: return "progress";
    case RolloutEventKind::completed: return "completed";
    case RolloutEventKind::cancelled: return "cancelled";
  }
  return "started";
}

RolloutRead read_codex_rollout_lines(const fs::path& path, RolloutCursor& cursor) {
  RolloutRead out;
  auto opened = open_rollout_at_cursor(path, cursor);
  if (!opened) {
    out.error = std::move(opened.error());
    return out;
  }
  UniqueFd f = std::move(*opened);

  char buffer[kReadBuffer];
  std::string long_line;  // the start of a line that did not fit in one buffer
  // Inside a line too long to keep: its bytes go by unread up to its line feed.
  bool skipping = resumes_inside_line(f.get(), cursor.offset);
  for (;;) {
    ssize_t n = ::read(f.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.error = Error::from_errno(errno, {}, ErrnoWords::numbered);
      return out;
    }
    if (n == 0) return out;  // an unfinished last line stays for a later read
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const void* lf_at = std::memchr(chunk.data(), '\n', chunk.size());
      if (skipping) {
        const std::size_t len = lf_at ? static_cast<const char*>(lf_at) - chunk.data() + 1 : chunk.size();
        cursor.offset += len;
        chunk.remove_prefix(len);
        if (lf_at) skipping = false;
        continue;
      }
      if (!lf_at) {
        long_line.append(chunk);
        if (long_line.size() > kMaxAgentLogLineBytes) {
          // Gone past, not kept: the offset moves beyond what was read of it.
          cursor.offset += long_line.size();
          long_line.clear();
          long_line.shrink_to_fit();
          skipping = true;
          ++out.long_lines;
        }
        break;
      }
      std::size_t len = static_cast<const char*>(lf_at) - chunk.data() + 1;
      std::string_view line = chunk.substr(0, len);
      if (!long_line.empty()) {
        long_line.append(line);
        line = long_line;
      }
      chunk.remove_prefix(len);
      if (!take_finished_rollout_line(line, cursor, out)) return out;
      long_line.clear();
    }
  }
}

std::optional<std::string> rollout_session_id_from_name(const fs::path& path) {
  std::string stem = path.stem().string();
  if (!utf8::is_valid(stem)) return std::nullopt;
  std::vector<std::string_view> pieces;
  std::string_view rest = stem;
  for (;;) {
    auto dash = rest.find('-');
    pieces.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  if (pieces.size() < 5) return std::nullopt;
  std::string id;
  for (std::size_t i = pieces.size() - 5; i < pieces.size(); ++i) {
    if (i > pieces.size() - 5) id += '-';
    id.append(pieces[i]);
  }
  if (utf8::count_scalars(id) != 36) return std::nullopt;
  return id;
}

std::optional<std::string> codex_title_from_text(std::string_view text) {
  std::string_view line = text;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  line = utf8::trim_white_space(line);
  if (line.empty()) return std::nullopt;
  return std::string(utf8::first_scalars(line, 80));
}

std::optional<std::string> cwd_last_component(std::string_view cwd) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= cwd.size(); ++i) {
    if (i == cwd.size() || cwd[i] == '/' || cwd[i] == '\\') {
      std::string_view part = cwd.substr(begin, i - begin);
      if (!part.empty() && part != ".") parts.push_back(part);
      begin = i + 1;
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string_view last = parts.back();
  if (last == "..") return std::nullopt;
  // "D:" alone is a drive, not a folder.
  bool drive = parts.size() == 1 && last.size() == 2 && last[1] == ':' &&
               ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z'));
  if (drive || !utf8::is_valid(last)) return std::nullopt;
  return std::string(last);
}

Result<CodexThread> map_codex_thread_row(const sqlite::Statement& row) {
  auto id = checked_text(row, 0, false);
  if (!id) return std::unexpected(id.error());
  auto name = checked_text(row, 1, true);
  if (!name) return std::unexpected(name.error());
  auto cwd = checked_text(row, 2, true);
  if (!cwd) return std::unexpected(cwd.error());
  auto rollout = checked_text(row, 3, false);
  if (!rollout) return std::unexpected(rollout.error());
  CodexThread thread;
  thread.id = std::move(**id);
  if (*name) thread.title = codex_title_from_text(**name);
  thread.cwd = std::move(*cwd);
  thread.rollout_path = fs::path(std::move(**rollout));
  return thread;
}

Result<std::optional<CodexThread>> query_codex_thread(sqlite::Db& db, std::string_view thread_id) {
  auto st = db.prepare(kThreadQuery);
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind_all({thread_id}); !b) return std::unexpected(b.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<CodexThread>{};
  auto thread = map_codex_thread_row(*st);
  if (!thread) return std::unexpected(thread.error());
  return std::optional<CodexThread>(std::move(*thread));
}

void resolve_rollout_thread(const fs::path& codex_home, const fs::path& rollout, RolloutCursor& cursor) {
  if (cursor.thread && cursor.thread->title) return;
  auto session_id = rollout_session_id_from_name(rollout);
  if (!session_id) return;
  const bool had_thread = cursor.thread.has_value();
  if (auto found = find_codex_state_db(codex_home)) {
    if (auto db = open_codex_state_db(found->path)) {
      auto thread = query_codex_thread(*db, *session_id);
      if (thread && *thread) {
        cursor.thread = std::move(**thread);
        return;
      }
    }
  }
  if (had_thread) return;
  if (auto thread = thread_from_session_meta(rollout, *session_id)) cursor.thread = std::move(*thread);
}

CodexThread titled_rollout_thread(const RolloutCursor& cursor) {
  CodexThread thread = *cursor.thread;
  if (!thread.title) thread.title = cursor.prompt_title;
  return thread;
}

TaskEvent codex_monitor_task_event(const CodexThread& thread, const RolloutEvent& event) {
  TaskEvent e;
  e.event_id = fmt::format("{}{}:{}:{}:{}", kCodexMonitorEventPrefix, thread.id,
                           event.turn_id ? *event.turn_id : std::string("unknown-turn"),
                           rollout_event_kind_text(event.kind), event.timestamp);
  e.task_id = thread.id;
  e.session_id = thread.id;
  e.occurred_at = event.timestamp;
  switch (event.kind) {
    case RolloutEventKind::started: e.kind = TaskEventKind::started; break;
    case RolloutEventKind::progress: e.kind = TaskEventKind::progress; break;
    case RolloutEventKind::completed: e.kind = TaskEventKind::completed; break;
    case RolloutEventKind::cancelled: e.kind = TaskEventKind::cancelled; break;
  }
  e.source = TaskSource::codex;
  // A task event's optional texts are absent or non-empty.
  if (thread.cwd && !thread.cwd->empty()) {
    e.project_name = cwd_last_component(*thread.cwd);
    e.workspace_path = thread.cwd;
  }
  e.title = thread.title;
  return e;
}

}  // namespace quillmoth::monitors
