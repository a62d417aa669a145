// A small reader of the protobuf wire format, enough for Antigravity's conversation
// databases: fields by number, strings (strict UTF-8), nested messages and counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/util/result.h"

namespace quillmoth {

// One decoded protobuf field; length-delimited bytes are a view into the message.
struct ProtoField {
  enum class Kind { varint, bytes, fixed };
  uint32_t number = 0;
  Kind kind = Kind::varint;
  uint64_t varint = 0;
  std::string_view bytes;
};

// Reads one base-128 varint at `pos` and moves past it; "truncated varint" at the end of
// the bytes, "varint overflow" past 64 bits.
Result<uint64_t> read_proto_varint(std::string_view bytes, size_t& pos);

// Every field of a message in order. Groups (wire types 3 and 4) are refused with
// "unsupported protobuf wire type"; a key naming field 0 or not fitting 32 bits with
// "invalid protobuf field"; a length or fixed value past the end with "truncated protobuf".
Result<std::vector<ProtoField>> parse_proto_fields(std::string_view bytes);

// The last field numbered `number` (protobuf's "last one wins"), or null.
const ProtoField* last_proto_field(const std::vector<ProtoField>& fields, uint32_t number);

// The last field `number` as a string: none when absent, "unexpected message type" when
// it is not length-delimited, "invalid protobuf string" when it is not valid UTF-8.
Result<std::optional<std::string>> read_proto_string_field(const std::vector<ProtoField>& fields, uint32_t number);

// The last field `number` parsed as a nested message; none when absent.
Result<std::optional<std::vector<ProtoField>>> read_proto_message_field(const std::vector<ProtoField>& fields,
                                                                        uint32_t number);

// The string of field 11, else of field 7 (both are checked when present).
Result<std::optional<std::string>> read_proto_text_field_11_or_7(const std::vector<ProtoField>& fields);

// A varint counter: 0 when absent, "unexpected scalar type" for another wire type,
// "invalid token counter" from 2^63 up.
Result<uint64_t> read_proto_counter_field(const std::vector<ProtoField>& fields, uint32_t number);

// The nanoseconds (field 2) of a timestamp message: 0 when absent, "invalid timestamp"
// from 2^32 up.
Result<uint64_t> read_proto_timestamp_nanos(const std::vector<ProtoField>& fields);

}  // namespace quillmoth
