// The parts of one Codex rollout line that the usage count reads, taken from the JSON
// parser's events as they come instead of from a whole parsed document: most of a
// token report (rate limits, context window, nested counts) is never read, and building
// it cost more than reading it. The fields are what a parsed document would give:
// a key written twice counts with its last value, a member of another type than the
// one read counts as missing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/util/json_types.h"

namespace quillmoth {

// A cumulative Codex usage total ("total_token_usage", a JSON object), held as small as
// comparing two of them needs: the usual five whole counts as numbers, a total of any
// other form as its JSON text. Two are equal when their JSON values are (numbers of
// another form than whole ones compare as they are written).
class CodexUsageTotal {
 public:
  // The names of the usual five counts, in the order of `counts`.
  static constexpr std::array<std::string_view, 5> kKeys = {"cached_input_tokens", "input_tokens", "output_tokens",
                                                            "reasoning_output_tokens", "total_tokens"};

  CodexUsageTotal() = default;
  explicit CodexUsageTotal(const nlohmann::json& total);
  // A total of the usual form: the counts of the keys in `present` (bit k: kKeys[k]).
  CodexUsageTotal(const std::array<std::int64_t, 5>& counts, std::uint8_t present) : counts_(counts), present_(present) {}
  bool operator==(const CodexUsageTotal&) const = default;

 private:
  std::array<std::int64_t, 5> counts_{};
  std::uint8_t present_ = 0;  // which of the five keys the object has
  std::string other_;         // the JSON text of a total of another form, else empty
};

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
  // ... and, when it is an object whose "total_tokens" is a whole number that fits a
  // signed 64-bit integer, its value.
  std::optional<CodexUsageTotal> total_usage;
  // The members of "last_token_usage", when it is an object: each number as the parser
  // gave it, null when missing or not a number.
  SortedJson input_tokens;
  SortedJson cached_input_tokens;
  SortedJson output_tokens;
  SortedJson reasoning_output_tokens;
  SortedJson total_tokens;
};

// The fields of `line`; none when it is not valid JSON or not an object. Token reports
// and the other lines of their usual shape are read in one pass of a reader of their
// own; any line it does not take as it is (escapes in the names or the texts read,
// names read written twice, numbers read of another form, a total of another form,
// anything not JSON) is read through the JSON parser's events, which every line
// would give the same fields.
std::optional<CodexLineFields> read_codex_line_fields(std::string_view line);

// That one-pass reader alone: true with the fields of a line it takes, false for a line it
// leaves to the parser (`fields` then holds nothing of use).
bool read_codex_line_fields_quickly(std::string_view line, CodexLineFields& fields);

}  // namespace quillmoth
