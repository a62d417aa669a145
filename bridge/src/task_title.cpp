/*
 * Picks an event's title by trying candidates in a fixed order and passing each through the same
 * cleaning. For the source "cursor" it first looks up the conversation in Cursor's database, whose
 * value is JSON text holding the name. Each failure there gives an empty result, which sends
 * derive_task_title on to the payload's own members.
 */
#include "task_title.h"

#include <sqlite3.h>

#include <array>
#include <initializer_list>

#include "folders.h"
#include "store/foreign_read.h"
#include "text.h"

namespace quillmoth::bridge {
namespace {

constexpr int kCursorBusyTimeoutMs = 5000;

// Compared with a line already lowered in ASCII, so new entries must be in lower case; the Chinese
// ones are not changed by the lowering.
constexpr std::array<std::string_view, 5> kPlaceholders = {
    "new chat", "untitled", "new conversation", "未命名", "未命名任务"};

// The first member among `keys` whose value is a string.
const std::string* first_string(const Json& payload, std::initializer_list<const char*> keys) {
  // Values of another type are passed over, but an empty string counts as found. The pointer leads
  // into `payload` and is good only while that stays unchanged.
  for (const char* key : keys) {
    auto it = payload.find(key);
    if (it != payload.end() && it->is_string()) return it->get_ptr<const std::string*>();
  }
  return nullptr;
}

bool is_removed_control(char32_t c) {
  // These three stay because the caller needs the line feed to end the line, and a tab may stand
  // inside a title.
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

std::optional<std::string> cursor_conversation_name(const Json& payload) {
  const std::string* id = first_string(payload, {"conversation_id", "conversationId"});
  if (!id) return std::nullopt;
  auto path = cursor_state_db_path();
  if (!path) return std::nullopt;

  sqlite3* db = sqlite::open_foreign_handle(*path, kCursorBusyTimeoutMs);
  if (!db) return std::nullopt;
  // Conversation "c1" is looked up as "composerData:c1".
  auto value = query_cursor_composer_value(db, "composerData:" + *id);
  sqlite3_close(db);
  if (!value) return std::nullopt;

  auto parsed = parse_json_text(*value);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto name = parsed->find("name");
  if (name == parsed->end() || !name->is_string()) return std::nullopt;
  return clean_title_candidate(name->get_ref<const std::string&>());
}

}  // namespace

std::optional<std::string> cursor_state_db_path() {
  auto base = roaming_app_data_dir();
  if (!base) return std::nullopt;
  return join_path(*base, "Cursor/User/globalStorage/state.vscdb");
}

std::optional<std::string> query_cursor_composer_value(sqlite3* db, std::string_view key) {
  // Set before the read and held until the return, so the limit covers the whole query.
  const sqlite::StatementDeadline deadline(db, kCursorReadTimeLimit);
  auto value = sqlite::read_capped_text(db, "cursorDiskKV", "key", "value", key, kMaxCursorValueBytes);
  if (!value || !*value || !is_valid_utf8(**value)) return std::nullopt;
  return std::move(**value);
}

std::optional<std::string> clean_title_candidate(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    // Text that starts with a line feed thus gives no title; later lines are not tried.
    if (c == U'\n') break;  // only the first line counts
    if (!is_removed_control(c)) kept.append(text.substr(start, pos - start));
  }
  std::string_view line = kept;
  if (line.ends_with('\r')) line.remove_suffix(1);
  line = trim_white_space(line);
  if (line.empty()) return std::nullopt;

  const std::string lowered = ascii_lower(line);
  for (std::string_view placeholder : kPlaceholders) {
    if (lowered == placeholder) return std::nullopt;
  }

  std::size_t pos = 0;
  // Steps over whole characters, so the cut never splits one: 81 four-byte emoji end at byte 320.
  // The trimming is already done, so a cut line may end in a space.
  for (std::size_t count = 0; count < kMaxTitleChars && pos < line.size(); ++count) next_scalar(line, pos);
  return std::string(line.substr(0, pos));
}

std::optional<std::string> derive_task_title(const Json& payload, std::string_view source) {
  if (source == "cursor") {
    if (auto name = cursor_conversation_name(payload)) return name;
  }
  if (const std::string* title = first_string(payload, {"title", "task_title", "taskTitle"})) {
    // A refused title leads to the prompt, not to the next title key.
    if (auto cleaned = clean_title_candidate(*title)) return cleaned;
  }
  if (const std::string* prompt =
          first_string(payload, {"prompt", "user_prompt", "userPrompt", "lastUserInput", "last_user_input"})) {
    return clean_title_candidate(*prompt);
  }
  return std::nullopt;
}

}  // namespace quillmoth::bridge
