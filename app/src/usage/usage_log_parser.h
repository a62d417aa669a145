// Token use from two agents' logs: Codex session rollouts (JSON Lines, plain or zstd) and
// the Grok CLI's unified log, read incrementally from where the last read stopped.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/task_source.h"
#include "usage/codex_line_fields.h"
#include "usage/usage_records.h"
#include "base/util/result.h"

namespace quillmoth {

// The reading state of one log file; a new file starts from the default value.
struct UsageCursor {
  uint64_t offset = 0;  // bytes consumed (decompressed bytes for a ".zst" file)
  std::optional<std::string> model;
  // The cumulative Codex usage of the last emitted record, with that record's id.
  std::optional<std::pair<std::string, CodexUsageTotal>> last_total;
  // Codex records that repeat an unchanged cumulative total; the caller writes them as
  // replayed records and empties the list.
  std::vector<UsageRecord> superseded;
};

struct ParsedUsage {
  UsageCursor cursor;
  std::vector<UsageRecord> records;  // in file order
};

// Reads the lines after `cursor.offset` (a ".zst" file, or one shorter than the offset,
// from the start with a fresh cursor). An unfinished last line of a plain file is left
// for the next call. Fails with the system's or decoder's text, or on a line that is not
// valid UTF-8; the caller then keeps its old cursor. A line over kMaxAgentLogLineBytes
// is gone past unread, an unfinished one as soon as that much of it is there: the offset
// moves past its bytes, and a later call that resumes inside it skips to its line feed.
Result<ParsedUsage> parse_usage_log_lines(const std::filesystem::path& path, TaskSource source,
                                          UsageCursor cursor);

// An existing regular file named "rollout-…​.jsonl" or "rollout-….jsonl.zst".
bool is_rollout_file(const std::filesystem::path& path);
// The name part of that test alone, without looking at the file.
bool is_rollout_file_name(const std::filesystem::path& path);
// The same for a file's name alone (no folder).
bool is_rollout_name(std::string_view file_name);

// The 36 characters a rollout file's name ends with before ".jsonl" (the session whose
// id its records' ids start with), or nothing. `path`: the file's path or name. Writing
// files in the order of these keys lets their records reach the store's indexes on ids in
// order; files of different sessions share no record id.
std::string_view rollout_session_of_path(std::string_view path);

// codex for rollout files, grok_cli for ".../logs/unified.jsonl", else none.
std::optional<TaskSource> usage_log_source(const std::filesystem::path& path);

// "dedup-v1:{size}:{mtime ns}" for a ".zst" file; none for other files, unreadable
// metadata or a modification time before 1970.
std::optional<std::string> usage_file_fingerprint(const std::filesystem::path& path);

// The path as text for the store, invalid UTF-8 replaced by U+FFFD.
std::string usage_path_text(const std::filesystem::path& path);

}  // namespace quillmoth
