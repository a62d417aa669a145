// The parts of one Codex rollout line that the usage count reads, taken from the JSON
// parser's events as they come instead of from a whole parsed document: most of a
// token report (rate limits, context window, nested counts) is never read, and building
// it cost more than reading it. The fields are what a parsed document would give:
// a key written twice counts with its last value, a member of another type than the
// one read counts as missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/util/json_types.h"

namespace quillmoth {

struct CodexLineFields {
  std::optional<std::string> type;       // the line's "type", when a string
  std::optional<std::string> timestamp;  // its "timestamp", when a string
  bool has_payload = false;              // "payload" is there, of any type
  // Of "payload", when it is an object:
  std::optional<std::string> payload_type;
  std::optional<std::string> payload_model;
  bool has_session_id = false;  // "session_id" is there, of any type
  std::optional<std::string> session_id;
  std::optional<std::string> thread_id;
  bool info_is_object = false;
  // Of "payload"."info", when it is an object:
  bool has_last_usage = false;  // "last_token_usage" is there, of any type
  std::optional<std::string> info_model;
  bool has_total_usage = false;  // "total_token_usage" is there, of any type
  SortedJson total_usage;        // ... and its whole value
  // The members of "last_token_usage", when it is an object: each number as the parser
  // gave it, null when missing or not a number.
  SortedJson input_tokens;
  SortedJson cached_input_tokens;
  SortedJson output_tokens;
  SortedJson reasoning_output_tokens;
  SortedJson total_tokens;
};

// The fields of `line`; none when it is not valid JSON or not an object.
std::optional<CodexLineFields> read_codex_line_fields(std::string_view line);

}  // namespace quillmoth
