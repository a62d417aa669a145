/*
 * Turns a JSON value tree into typed fields, stopping at the first fault. A RecordSource supplies
 * the tree, read_record matches members or array elements to a shape and hands each to the
 * caller's FieldReader, which typically uses the small typed readers below. Errors carry a byte
 * offset up through these calls, and RecordSource::message turns it into a line and column at the
 * end, if the source was text. The same flag decides whether repeated members are refused.
 */
#include "workbench/record_reader.h"

#include <fmt/format.h>

#include <limits>

namespace quillmoth::workbench {
namespace {

using jsondoc::Value;

ReadError invalid_type(const Value& v, std::string_view expected) {
  // The position is the end of the offending value, so a message from text points at its last
  // byte.
  return ReadError{fmt::format("invalid type: {}, expected {}", jsondoc::describe(v), expected), v.end};
}

}  // namespace

RecordSource RecordSource::from_json(const nlohmann::json& document) {
  RecordSource s;
  s.root_ = jsondoc::from_json(document);
  return s;
}

Result<RecordSource> RecordSource::from_text(std::string_view text) {
  auto root = jsondoc::parse_document(text);
  if (!root) return fail(root.error());
  RecordSource s;
  s.root_ = std::move(*root);
  // The text is kept because message counts lines in it long after parsing is done.
  s.text_ = std::string(text);
  s.text_mode_ = true;
  return s;
}

std::string RecordSource::message(const ReadError& error) const {
  if (!text_mode_) return error.message;
  // Offsets point one past the last byte read. An unknown position is taken as the end of the
  // text, and a larger one is cut to it.
  std::size_t at = error.at == jsondoc::kNoPosition ? text_.size() : std::min(error.at, text_.size());
  std::size_t line = 1, column = 0;
  if (at > 0) {
    std::size_t last = at - 1;  // the last byte read
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < last; ++k) {
      if (text_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    column = last - line_start + 1;
  }
  return fmt::format("{} at line {} column {}", error.message, line, column);
}

ReadStatus read_record(const RecordSource& source, const Value& value, const RecordShape& shape,
                       const FieldReader& field) {
  const std::size_t n = shape.keys.size();
  if (value.is_object()) {
    std::vector<bool> seen(n, false);
    for (const jsondoc::Member& m : value.members) {
      // n means "no such key", as valid indexes end at n - 1.
      std::size_t index = n;
      for (std::size_t i = 0; i < n; ++i) {
        if (shape.keys[i] == m.name) {
          index = i;
          break;
        }
      }
      if (index == n) continue;
      // Tested before field runs, so a repeated member is reported even when its second value is
      // also bad.
      if (seen[index] && source.has_positions()) {
        return std::unexpected(ReadError{fmt::format("duplicate field `{}`", m.name), m.name_end});
      }
      seen[index] = true;
      if (auto st = field(index, m.value); !st) return st;
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (shape.required[i] && !seen[i]) {
        return std::unexpected(ReadError{fmt::format("missing field `{}`", shape.keys[i]), value.end});
      }
    }
    return {};
  }
  if (value.is_array() && shape.positional) {
    std::size_t count = value.items.size();
    // Elements are read before the length is judged, so with four keys ["a", null] reports a bad
    // second value instead of the length. The bound on n keeps surplus elements away from field.
    for (std::size_t i = 0; i < count && i < n; ++i) {
      if (auto st = field(i, value.items[i]); !st) return st;
    }
    // shape.required plays no part for arrays: an optional field must still hold its place, for
    // instance as null.
    if (count < n) {
      return std::unexpected(
          ReadError{fmt::format("invalid length {}, expected {} with {} elements", count, shape.name, n), value.end});
    }
    if (count > n) {
      // Points at the first surplus element, items[n], which exists because count is greater than
      // n.
      if (source.has_positions()) return std::unexpected(ReadError{"trailing characters", value.items[n].end});
      return std::unexpected(ReadError{fmt::format("invalid length {}, expected fewer elements in array", count),
                                       value.end});
    }
    return {};
  }
  // An array also ends here when the shape is not positional.
  return std::unexpected(invalid_type(value, shape.name));
}

ReadResult<std::string> read_string(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.string;
}

ReadResult<std::optional<std::string>> read_optional_string(const Value& v) {
  // Null gives an empty optional. An absent member never gets this far, since read_record calls
  // field only for members it finds.
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return std::optional<std::string>(v.string);
}

ReadResult<bool> read_bool(const Value& v) {
  if (v.kind != Value::Kind::boolean) return std::unexpected(invalid_type(v, "a boolean"));
  return v.boolean;
}

ReadResult<std::int64_t> read_i64(const Value& v) {
  if (v.kind == Value::Kind::signed_integer) return v.signed_integer;
  if (v.kind == Value::Kind::unsigned_integer) {
    // Compared as unsigned before the cast: 9223372036854775807 passes, and one more is refused
    // instead of turning negative.
    if (v.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(ReadError{fmt::format("invalid value: integer `{}`, expected i64", v.unsigned_integer), v.end});
    }
    return static_cast<std::int64_t>(v.unsigned_integer);
  }
  return std::unexpected(invalid_type(v, "i64"));
}

ReadResult<std::uint32_t> read_u32(const Value& v) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.kind == Value::Kind::unsigned_integer) {
    // The range is tested in 64 bits, because narrowing first would turn 4294967296 into 0.
    if (v.unsigned_integer > kMax) {
      return std::unexpected(ReadError{fmt::format("invalid value: integer `{}`, expected u32", v.unsigned_integer), v.end});
    }
    return static_cast<std::uint32_t>(v.unsigned_integer);
  }
  if (v.kind == Value::Kind::signed_integer) {
    if (v.signed_integer < 0 || static_cast<std::uint64_t>(v.signed_integer) > kMax) {
      return std::unexpected(ReadError{fmt::format("invalid value: integer `{}`, expected u32", v.signed_integer), v.end});
    }
    return static_cast<std::uint32_t>(v.signed_integer);
  }
  return std::unexpected(invalid_type(v, "u32"));
}

ReadResult<std::vector<std::string>> read_string_list(const Value& v) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const Value& e : v.items) {
    auto s = read_string(e);
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

ReadResult<std::map<std::string, std::string>> read_string_map(const Value& v) {
  if (!v.is_object()) return std::unexpected(invalid_type(v, "a map"));
  std::map<std::string, std::string> out;
  for (const jsondoc::Member& m : v.members) {
    auto s = read_string(m.value);
    if (!s) return std::unexpected(s.error());
    // Assignment overwrites, so the last value of a repeated name wins even from text, where
    // read_record would refuse the repeat.
    out[m.name] = std::move(*s);
  }
  return out;
}

ReadStatus read_list(const Value& v, const std::function<ReadStatus(const Value&)>& element) {
  if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
  for (const Value& e : v.items) {
    // Elements before the failing one have already been handled, so whatever the callback stored
    // for them stays with the caller.
    if (auto st = element(e); !st) return st;
  }
  return {};
}

}  // namespace quillmoth::workbench
