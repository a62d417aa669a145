/*
 * Reads a conversation's title or lifecycle state from Cursor's SQLite database. CursorStateReader
 * opens one connection and sends its reads through value(), which holds them to a common deadline
 * and stops asking after a timeout or a lasting lock; title() and state() pass the stored text to
 * the JSON parsers. The query functions work on a database the caller has opened and report
 * errors, while the read_cursor functions make a reader for a single call and turn failures into
 * an empty result.
 */
#include "monitors/cursor/cursor_state_db.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/util/utf8.h"
#include "store/foreign_db.h"
#include "store/foreign_read.h"

namespace quillmoth::monitors {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kComposerKeyPrefix = "composerData:";

// LF and CR have to survive this step because the cut to the first line, which comes later, looks
// for them.
bool is_dropped_control(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r') return false;
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Only the bytes A to Z change, so the bytes of multi-byte UTF-8 characters pass through intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::expected<std::optional<std::string>, sqlite::CappedReadFailure> read_value(
    sqlite::Db& db, std::string_view table, std::string_view key_column, std::string_view key,
    std::chrono::milliseconds limit = kCursorReadTimeLimit) {
  // Made before the read and alive until the return, so the time limit covers the whole of it.
  const sqlite::StatementDeadline deadline(db.handle(), limit);
  return sqlite::read_capped_text(db.handle(), table, key_column, "value", key, kCursorValueLimitBytes);
}

Result<std::optional<std::string>> as_result(std::expected<std::optional<std::string>, sqlite::CappedReadFailure> r) {
  if (!r) return fail(std::move(r.error().message));
  return std::move(*r);
}

std::optional<nlohmann::json> parse_object(std::string_view stored) {
  // The false turns exceptions off: malformed text gives a discarded value, which is tested next.
  auto doc = nlohmann::json::parse(stored, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

}  // namespace

std::optional<fs::path> cursor_state_db_path(const platform::KnownFolders& folders) {
  auto roaming = folders.roaming_app_data();
  if (!roaming) return std::nullopt;
  return *roaming / "Cursor" / "User" / "globalStorage" / "state.vscdb";
}

std::optional<std::string> composer_title_from_json(std::string_view stored) {
  auto doc = parse_object(stored);
  if (!doc) return std::nullopt;
  auto it = doc->find("name");
  if (it == doc->end() || !it->is_string()) return std::nullopt;
  const std::string& name = it->get_ref<const std::string&>();

  std::string cleaned;
  for (std::size_t pos = 0; pos < name.size();) {
    std::size_t start = pos;
    char32_t c = utf8::decode_at(name, pos);
    if (is_dropped_control(c)) continue;
    // decode_at has moved pos past one character, so start to pos is its complete byte sequence
    // and no character is split.
    cleaned.append(name, start, pos - start);
  }
  std::string_view line = cleaned;
  // "Fix\r\nmore" becomes "Fix". A name that begins with LF has an empty first line and so gives
  // no title, whatever follows.
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  line = utf8::trim_white_space(line);
  if (line.empty()) return std::nullopt;
  static constexpr std::array<std::string_view, 5> kPlaceholders = {"new chat", "untitled", "未命名", "未命名任务",
                                                                     "new conversation"};
  // The whole line is compared, so "New Chat" is refused but "New Chat 2" is kept.
  std::string lowered = ascii_lower(line);
  for (auto p : kPlaceholders)
    if (lowered == p) return std::nullopt;
  return std::string(utf8::first_scalars(line, kCursorTitleLimit));
}

std::optional<CursorComposerState> composer_state_from_json(std::string_view stored) {
  auto doc = parse_object(stored);
  if (!doc) return std::nullopt;
  CursorComposerState state;
  auto status = doc->find("status");
  if (status == doc->end() || !status->is_string()) return std::nullopt;
  state.status = ascii_lower(utf8::trim_white_space(status->get_ref<const std::string&>()));
  if (state.status.empty()) return std::nullopt;

  // Only a plain JSON integer is a time: 1.7e12 or 1700000000000.0 parse as floats.
  auto updated = doc->find("lastUpdatedAt");
  if (updated == doc->end()) return std::nullopt;
  // This test must come first: is_number_integer is also true for unsigned values, and
  // 9223372036854775808 would then be converted to a negative time instead of being refused.
  if (updated->is_number_unsigned()) {
    auto v = updated->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    state.last_updated_at = static_cast<std::int64_t>(v);
  } else if (updated->is_number_integer()) {
    state.last_updated_at = updated->get<std::int64_t>();
  } else {
    return std::nullopt;
  }

  auto generation = doc->find("latestChatGenerationUUID");
  if (generation != doc->end() && generation->is_string()) {
    std::string_view g = utf8::trim_white_space(generation->get_ref<const std::string&>());
    if (!g.empty()) state.latest_generation = std::string(g);
  }
  return state;
}

Result<sqlite::Db> open_cursor_state_db(const fs::path& path) {
  return sqlite::open_foreign_db(path, kCursorStateDbBusyTimeoutMs);
}

Result<std::optional<std::string>> query_cursor_disk_value(sqlite::Db& db, std::string_view key) {
  return as_result(read_value(db, "cursorDiskKV", "key", key));
}

Result<std::optional<std::string>> query_cursor_composer_header(sqlite::Db& db, std::string_view composer_id) {
  return as_result(read_value(db, "composerHeaders", "composerId", composer_id));
}

// The deadline is set before the database is opened, so opening uses up part of the limit. A
// failed open leaves db_ empty: reads then give none, and timed_out() stays false.
CursorStateReader::CursorStateReader(const std::optional<fs::path>& db_path, std::chrono::milliseconds run_limit)
    : due_(std::chrono::steady_clock::now() + run_limit) {
  if (!db_path) return;
  if (auto db = open_cursor_state_db(*db_path)) db_.emplace(std::move(*db));
}

std::optional<std::string> CursorStateReader::value(std::string_view table, std::string_view key_column,
                                                    std::string_view key) {
  if (!db_ || timed_out_) return std::nullopt;
  using std::chrono::milliseconds;
  const auto left = std::chrono::duration_cast<milliseconds>(due_ - std::chrono::steady_clock::now());
  // The time left is cut to whole milliseconds, so less than one counts as none.
  if (left <= milliseconds::zero()) {
    timed_out_ = true;
    return std::nullopt;
  }
  // Set again for each read, as the time left shrinks. With 4000 ms left the lock wait may take
  // 4000 ms and the statement 2000 ms; with 1200 ms left both get 1200 ms.
  sqlite3_busy_timeout(db_->handle(), static_cast<int>(std::min<std::int64_t>(kCursorStateDbBusyTimeoutMs, left.count())));
  auto value = read_value(*db_, table, key_column, key, std::min(kCursorReadTimeLimit, left));
  if (!value) {
    // Still locked after the wait: the next read would wait as long again.
    timed_out_ = value.error().timed_out || value.error().busy;
    return std::nullopt;
  }
  return std::move(*value);
}

std::optional<std::string> CursorStateReader::title(std::string_view composer_id) {
  if (auto stored = value("cursorDiskKV", "key", std::string(kComposerKeyPrefix) + std::string(composer_id))) {
    if (auto title = composer_title_from_json(*stored)) return title;
  }
  // Also reached when the first row exists but holds only a placeholder name. After a timeout this
  // returns at once without touching the database.
  auto header = value("composerHeaders", "composerId", composer_id);
  if (!header) return std::nullopt;
  return composer_title_from_json(*header);
}

std::optional<CursorComposerState> CursorStateReader::state(std::string_view composer_id) {
  auto stored = value("cursorDiskKV", "key", std::string(kComposerKeyPrefix) + std::string(composer_id));
  if (!stored) return std::nullopt;
  return composer_state_from_json(*stored);
}

std::optional<std::string> read_cursor_composer_title(const std::optional<fs::path>& db_path,
                                                      std::string_view composer_id) {
  // The reader is a temporary, so the connection closes when this statement ends and each call
  // starts with a full time limit.
  return CursorStateReader(db_path).title(composer_id);
}

std::optional<std::string> read_cursor_composer_title(const platform::KnownFolders& folders,
                                                      std::string_view composer_id) {
  return read_cursor_composer_title(cursor_state_db_path(folders), composer_id);
}

std::function<std::optional<std::string>(const std::string&)> cursor_title_lookup(
    const platform::KnownFolders& folders) {
  // The path is worked out on each call, so a change in the folders is picked up by later lookups.
  return [&folders](const std::string& composer_id) { return read_cursor_composer_title(folders, composer_id); };
}

std::optional<CursorComposerState> read_cursor_composer_state(const std::optional<fs::path>& db_path,
                                                              std::string_view composer_id) {
  return CursorStateReader(db_path).state(composer_id);
}

}  // namespace quillmoth::monitors
