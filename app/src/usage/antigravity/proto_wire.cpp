/*
 * Reads protobuf wire bytes without a schema. parse_proto_fields splits a message into a flat list
 * of fields, and the typed readers then pick one by number and check its kind and range.
 * Length-delimited fields are views into the input, so the input must outlive the list. Except for
 * the counter and timestamp readers, which give 0, an absent field comes back as an empty
 * optional, while a malformed one is an error.
 */
#include "usage/antigravity/proto_wire.h"

#include "base/util/utf8.h"

namespace quillmoth {

// When a number is repeated the last occurrence wins, as protobuf asks for single-valued fields.
// The pointer is into the given list.
const ProtoField* last_proto_field(const std::vector<ProtoField>& fields, uint32_t number) {
  const ProtoField* found = nullptr;
  for (const ProtoField& f : fields) {
    if (f.number == number) found = &f;
  }
  return found;
}

// Adds seven bits per byte, lowest first: AC 02 gives 44 + (2 << 7) = 300. On success pos is just
// past the varint.
Result<uint64_t> read_proto_varint(std::string_view bytes, size_t& pos) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= bytes.size()) return fail("truncated varint");
    unsigned char b = static_cast<unsigned char>(bytes[pos++]);
    // Nine bytes fill 63 bits, so the tenth may supply only one more.
    if (i == 9 && b > 1) return fail("varint overflow");
    value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if (!(b & 0x80)) return value;
  }
  return fail("varint overflow");
}

Result<std::vector<ProtoField>> parse_proto_fields(std::string_view bytes) {
  std::vector<ProtoField> fields;
  size_t pos = 0;
  while (pos < bytes.size()) {
    auto key = read_proto_varint(bytes, pos);
    if (!key) return std::unexpected(key.error());
    // A key below 8 would mean field number 0, and the upper bound keeps the key within 32 bits.
    if (*key < 8 || *key > 4294967295ULL) return fail("invalid protobuf field");
    ProtoField f;
    f.number = static_cast<uint32_t>(*key >> 3);
    auto need = [&](uint64_t n) -> Status {
      // Compares with what is left instead of adding to pos, since a huge length could wrap the
      // sum around.
      if (n > bytes.size() - pos) return fail("truncated protobuf");
      return {};
    };
    switch (*key & 7) {
      case 0: {
        auto v = read_proto_varint(bytes, pos);
        if (!v) return std::unexpected(v.error());
        f.kind = ProtoField::Kind::varint;
        f.varint = *v;
        break;
      }
      case 2: {
        auto len = read_proto_varint(bytes, pos);
        if (!len) return std::unexpected(len.error());
        if (auto s = need(*len); !s) return std::unexpected(s.error());
        f.kind = ProtoField::Kind::bytes;
        f.bytes = bytes.substr(pos, static_cast<size_t>(*len));
        pos += static_cast<size_t>(*len);
        break;
      }
      // Fixed-width values are stepped over: the entry records that the field was there, not its
      // value.
      case 1:
      case 5: {
        uint64_t width = (*key & 7) == 1 ? 8 : 4;
        if (auto s = need(width); !s) return std::unexpected(s.error());
        f.kind = ProtoField::Kind::fixed;
        pos += width;
        break;
      }
      // Groups and undefined wire types end here and fail the whole message.
      default:
        return fail("unsupported protobuf wire type");
    }
    fields.push_back(f);
  }
  return fields;
}

Result<std::optional<std::string>> read_proto_string_field(const std::vector<ProtoField>& fields, uint32_t number) {
  const ProtoField* f = last_proto_field(fields, number);
  if (!f) return std::optional<std::string>();
  if (f->kind != ProtoField::Kind::bytes) return fail("unexpected message type");
  if (!utf8::is_valid(f->bytes)) return fail("invalid protobuf string");
  return std::optional<std::string>(std::string(f->bytes));
}

Result<std::optional<std::vector<ProtoField>>> read_proto_message_field(const std::vector<ProtoField>& fields,
                                                                        uint32_t number) {
  const ProtoField* f = last_proto_field(fields, number);
  if (!f) return std::optional<std::vector<ProtoField>>();
  if (f->kind != ProtoField::Kind::bytes) return fail("unexpected message type");
  auto inner = parse_proto_fields(f->bytes);
  if (!inner) return std::unexpected(inner.error());
  return std::optional<std::vector<ProtoField>>(std::move(*inner));
}

// Field 11 wins whenever present, even if empty. Field 7 is decoded regardless, so a malformed one
// is an error even when 11 would be used.
Result<std::optional<std::string>> read_proto_text_field_11_or_7(const std::vector<ProtoField>& fields) {
  auto f11 = read_proto_string_field(fields, 11);
  if (!f11) return f11;
  auto f7 = read_proto_string_field(fields, 7);
  if (!f7) return f7;
  return *f11 ? f11 : f7;
}

Result<uint64_t> read_proto_counter_field(const std::vector<ProtoField>& fields, uint32_t number) {
  const ProtoField* f = last_proto_field(fields, number);
  if (!f) return uint64_t{0};
  if (f->kind != ProtoField::Kind::varint) return fail("unexpected scalar type");
  // Values from 2^63 up are refused, so the result also fits a signed 64-bit integer.
  if (f->varint >= (1ULL << 63)) return fail("invalid token counter");
  return f->varint;
}

// Takes field 2 of the given message; the bound means the result fits in 32 bits.
Result<uint64_t> read_proto_timestamp_nanos(const std::vector<ProtoField>& fields) {
  const ProtoField* f = last_proto_field(fields, 2);
  if (!f) return uint64_t{0};
  if (f->kind != ProtoField::Kind::varint) return fail("unexpected scalar type");
  if (f->varint >= (1ULL << 32)) return fail("invalid timestamp");
  return f->varint;
}

}  // namespace quillmoth
