// The one-line task title of an event: Cursor's conversation name, else the payload's
// explicit title, else the first line of the prompt; cleaned and cut to 80 characters.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "json_text.h"

struct sqlite3;

namespace quillmoth::bridge {

inline constexpr std::size_t kMaxTitleChars = 80;
// Cursor's database is read for at most this long, and a value stored larger than this
// is not read at all: the hook's event then goes without Cursor's name.
inline constexpr std::chrono::milliseconds kCursorReadTimeLimit{1000};
inline constexpr std::size_t kMaxCursorValueBytes = std::size_t{8} << 20;

// The title for a payload and the adjusted source, or none. Never fails: every problem
// with a candidate (Cursor's database included) moves on to the next one.
std::optional<std::string> derive_task_title(const Json& payload, std::string_view source);

// One candidate cleaned: control characters other than tab, line feed and carriage
// return removed, the first line kept, white space trimmed, placeholder names ("new
// chat", "untitled", ...) refused, then cut to 80 scalar values. `text` is valid UTF-8.
std::optional<std::string> clean_title_candidate(std::string_view text);

// The text in "value" of the first cursorDiskKV row whose key is `key`, when it is text
// in valid UTF-8 of at most kMaxCursorValueBytes and the read ends within
// kCursorReadTimeLimit; none otherwise. The connection is only read.
std::optional<std::string> query_cursor_composer_value(sqlite3* db, std::string_view key);

// Where Cursor keeps its state database on this system (opened only when it is a regular
// file, read-only, immutable when its log is gone), when the folder can be named.
std::optional<std::string> cursor_state_db_path();

}  // namespace quillmoth::bridge
