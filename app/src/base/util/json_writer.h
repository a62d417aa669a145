// JSON text written straight into one string, for replies too large to build as a value
// tree first (a month of usage may hold a hundred thousand rows), and the carrier that
// takes such a text through the reply path, which passes JSON values.
//
// Reply texts are pure ASCII: every character past U+007F is written as a \uXXXX escape
// (a UTF-16 surrogate pair past U+FFFF). The JSON means the same, and the page's engine
// keeps an ASCII text in one byte a character where any other character would make it
// two, which doubles the memory a large reply needs on its way into the page.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/util/json_types.h"

namespace quillmoth {

// Appends JSON tokens to a string. The caller writes the structure (braces, commas and
// keys) with raw(); the writer only forms the values. Texts are escaped as the JSON
// library writes them with its ASCII switch on (quote, backslash, control characters, DEL,
// everything past ASCII), with each byte that is not part of valid UTF-8 written as
// U+FFFD, so the result is always valid ASCII JSON. A number that is not finite is
// written as null.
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

// A reply value that carries a written JSON text, to be sent as it is. The text moves
// into the value and out again (take_reply_text) without being copied: a month of
// usage is tens of megabytes.
OrderedJson prewritten_json(std::string json);

// The JSON text of a reply value: a carried text as it is, any other value written by
// the JSON library in ASCII with bytes that are not valid UTF-8 replaced by U+FFFD (a
// strict write would throw on them).
std::string reply_text(const OrderedJson& value);

// The same text, taking a carried one out of `value` instead of copying it.
std::string take_reply_text(OrderedJson&& value);

// The value of a reply: a carried text parsed, any other value as it is. For callers
// in the process (and tests) that read a reply's members.
OrderedJson reply_value(const OrderedJson& value);

}  // namespace quillmoth
