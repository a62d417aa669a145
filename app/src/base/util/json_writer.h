// JSON text written straight into one string, for replies too large to build as a value
// tree first (a month of usage may hold a hundred thousand rows), and the carrier that
// takes such a text through the reply path, which passes JSON values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/util/json_types.h"

namespace quillmoth {

// Appends JSON tokens to a string. The caller writes the structure (braces, commas and
// keys) with raw(); the writer only forms the values. Texts are escaped as the JSON
// library writes them (quote, backslash, control characters; everything else as is),
// with each byte that is not part of valid UTF-8 written as U+FFFD, so the result is
// always valid JSON. A number that is not finite is written as null.
class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  // Text given as it is: punctuation, keys with their quotes, a pre-written value.
  void raw(std::string_view json) { out_.append(json); }
  void text(std::string_view value);
  void integer(std::int64_t value);
  void number(double value);
  void null() { out_.append("null"); }

 private:
  std::string& out_;
};

// A reply value that carries a written JSON text, to be sent as it is.
OrderedJson prewritten_json(std::string json);

// The JSON text of a reply value: a carried text as it is, any other value written by
// the JSON library with bytes that are not valid UTF-8 replaced by U+FFFD (a strict
// write would throw on them).
std::string reply_text(const OrderedJson& value);

// The value of a reply: a carried text parsed, any other value as it is. For callers
// in the process (and tests) that read a reply's members.
OrderedJson reply_value(const OrderedJson& value);

}  // namespace quillmoth
