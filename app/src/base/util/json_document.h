// A buffered JSON document that keeps every object's members in document order, repeated
// names included, so strict readers can refuse a repeated key; plus typed member readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util/result.h"

namespace quillmoth::jsondoc {

struct Member;

// A value's place in the text it was parsed from: the byte offset just past it.
inline constexpr std::size_t kNoPosition = static_cast<std::size_t>(-1);

// One JSON value. Numbers keep the kind the text gave them: a number with a minus sign
// and no fraction is `signed_integer`, one without sign, fraction or exponent is
// `unsigned_integer`, anything else (7.0, 7e0, or beyond 64 bits) is `floating`.
struct Value {
  enum class Kind { null, boolean, signed_integer, unsigned_integer, floating, string, array, object };

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t signed_integer = 0;
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string string;
  std::vector<Value> items;     // array elements
  std::vector<Member> members;  // object members, in document order, repeats kept
  std::size_t end = kNoPosition;  // parse_document: offset just past the value

  bool is_null() const { return kind == Kind::null; }
  bool is_object() const { return kind == Kind::object; }
  bool is_array() const { return kind == Kind::array; }
  bool is_string() const { return kind == Kind::string; }
  bool is_number() const {
    return kind == Kind::signed_integer || kind == Kind::unsigned_integer || kind == Kind::floating;
  }
};

struct Member {
  std::string name;
  Value value;
  std::size_t name_end = kNoPosition;  // parse_document: offset just past the name
};

// Parses one JSON text. Refuses a leading byte-order mark, bytes that are not UTF-8,
// white space other than space/tab/CR/LF around the value, anything after the value,
// and nesting deeper than 256 levels. The error is the JSON reader's message. Every value
// and member name records where it ends in the text.
Result<Value> parse_document(std::string_view text);

// The same tree built from an already parsed value (each object name occurs once there,
// in nlohmann's byte order of names); no positions.
Value from_json(const nlohmann::json& json);

// A short description of a value for error messages: "null", "boolean `true`",
// "integer `-1`", "floating point `7.0`", "string \"x\"", "sequence", "map".
std::string describe(const Value& value);

// Member readers: each accepts exactly the kinds stated and otherwise fails with an
// "invalid type: <found>, expected <what>" message.

// true or false only.
Result<bool> read_switch(const Value& value);
// A whole number without fraction or exponent in 0..max (a negative number fails).
Result<std::uint64_t> read_unsigned(const Value& value, std::uint64_t max);
Result<std::uint32_t> read_u32(const Value& value);
Result<std::uint16_t> read_u16(const Value& value);
// Any JSON number, as a double.
Result<double> read_number(const Value& value);
// A JSON string, unchanged.
Result<std::string> read_text(const Value& value);
// A JSON string (set, even when empty) or null (none).
Result<std::optional<std::string>> read_optional_text(const Value& value);
// A list of texts.
Result<std::vector<std::string>> read_text_list(const Value& value);
// A word: a JSON string, or an object with exactly one member whose value is null and
// whose name is the word. Gives the word, whatever it is; `expected` names the record
// in the message for any other value.
Result<std::string> read_word_text(const Value& value, std::string_view expected);
// As read_word_text, but the word must be one of `words` (case counts); gives its index.
// Another word fails with "unknown variant `w`, expected one of `a`, `b`".
Result<std::size_t> read_word(const Value& value, std::span<const std::string_view> words);

// The shape of a record read by member name or by position.
struct RecordShape {
  std::string_view name;                    // "struct VoiceSettings"
  std::span<const std::string_view> keys;   // declaration order
  std::size_t min_positional = 0;           // array form: fewest elements
  std::size_t max_positional = 0;           // array form: most elements; 0 = no array form
};

// Reads an object by member name or an array by position. For an object, each member
// whose name equals a key exactly is handed to `field(index, value)`, others are
// skipped, and a key given twice fails ("duplicate field `k`"). For an array, element i
// goes to `field(i, element)`. Any other value fails naming `shape.name`. The first
// failing field fails the whole record. Gives which keys were present.
using FieldReader = std::function<Status(std::size_t index, const Value& value)>;
Result<std::vector<bool>> read_record(const Value& value, const RecordShape& shape,
                                      const FieldReader& field);

// The message for a required member that is absent: "missing field `k`".
std::string missing_field(std::string_view key);

}  // namespace quillmoth::jsondoc
