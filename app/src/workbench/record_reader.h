// The strict reader of the workbench's JSON records (MCP specs, bundle documents and
// rows): fixed error texts, from a parsed document or from text with the error position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/json_document.h"
#include "base/util/result.h"

namespace quillmoth::workbench {

// A failure while reading, with where reading stopped (an offset into the text, or
// jsondoc::kNoPosition for a parsed document).
struct ReadError {
  std::string message;
  std::size_t at = jsondoc::kNoPosition;
};
template <class T>
using ReadResult = std::expected<T, ReadError>;
using ReadStatus = std::expected<void, ReadError>;

// What records are read from. From a parsed nlohmann document, object members come in
// byte order of their names and a repeated name is already reduced to its last value;
// from text, members come in text order, a repeated field is refused and each message
// ends with " at line L column C".
class RecordSource {
 public:
  static RecordSource from_json(const nlohmann::json& document);
  // Fails with the JSON reader's syntax message. The whole text is parsed first, so a
  // syntax error anywhere is reported before any fault of a record in it.
  static Result<RecordSource> from_text(std::string_view text);

  const jsondoc::Value& root() const { return root_; }
  // Whether this source is text (positions known, repeated fields refused).
  bool has_positions() const { return text_mode_; }
  // The error's text: its message, and from text " at line L column C" (1-based; the
  // column of the last byte read on that line).
  std::string message(const ReadError& error) const;

 private:
  jsondoc::Value root_;
  std::string text_;
  bool text_mode_ = false;
};

// The shape of a record: its name in messages ("struct ExportProviderRow"), member keys
// in declaration order, which are required, and whether an array of exactly
// keys.size() values in that order (the positional form) is read as well.
struct RecordShape {
  std::string_view name;
  std::span<const std::string_view> keys;
  std::span<const bool> required;  // same length as keys
  bool positional = false;
};

// Reads the value of member `index` into the caller's record.
using FieldReader = std::function<ReadStatus(std::size_t index, const jsondoc::Value& value)>;

// Reads a record. An object: members whose name equals a key exactly go to `field` (in
// the source's member order), others are skipped whatever they hold; from text a key
// given twice fails with "duplicate field `k`"; after all members the first required
// key missing, in declaration order, fails with "missing field `k`" (so a bad value
// wins over a missing member). An array, when positional: its elements in order; fewer
// than the keys fail with "invalid length N, expected <name> with K elements" after the
// present ones were read, more with "invalid length N, expected fewer elements in array"
// (parsed document) or "trailing characters" (text). Anything else: "invalid type:
// <found>, expected <name>".
ReadStatus read_record(const RecordSource& source, const jsondoc::Value& value, const RecordShape& shape,
                       const FieldReader& field);

// Member readers. Each fails with "invalid type: <found>, expected <what>" where <found>
// is jsondoc::describe of the value (null, boolean `true`, integer `5`, floating point
// `3.0`, string "x", sequence, map).
ReadResult<std::string> read_string(const jsondoc::Value& value);                  // a string
ReadResult<std::optional<std::string>> read_optional_string(const jsondoc::Value& value);  // string or null
ReadResult<bool> read_bool(const jsondoc::Value& value);                           // a boolean
// A whole number without fraction or exponent in the signed 64-bit range; 2^63 and up
// to 2^64-1 fail with "invalid value: integer `N`, expected i64", fractions, exponents
// and numbers beyond 64 bits with the invalid-type text naming "floating point".
ReadResult<std::int64_t> read_i64(const jsondoc::Value& value);
// 0..4294967295; a negative or larger integer fails with "invalid value: integer `N`,
// expected u32".
ReadResult<std::uint32_t> read_u32(const jsondoc::Value& value);
// An array of strings ("expected a sequence" for anything else; null included).
ReadResult<std::vector<std::string>> read_string_list(const jsondoc::Value& value);
// An object of string members ("expected a map" otherwise); a name given twice keeps
// its last value.
ReadResult<std::map<std::string, std::string>> read_string_map(const jsondoc::Value& value);
// An array, each element handed to `element` in order ("expected a sequence" otherwise).
ReadStatus read_list(const jsondoc::Value& value,
                     const std::function<ReadStatus(const jsondoc::Value& element)>& element);

// Runs `read` over the document's root and turns its failure into the final text.
template <class T>
Result<T> read_document(const RecordSource& source,
                        const std::function<ReadResult<T>(const RecordSource&, const jsondoc::Value&)>& read) {
  auto r = read(source, source.root());
  if (!r) return fail(source.message(r.error()));
  return std::move(*r);
}

}  // namespace quillmoth::workbench
