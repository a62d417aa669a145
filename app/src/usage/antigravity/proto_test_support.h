// Test support of the Antigravity readers: protobuf wire bytes written field by field.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmoth::antigravity_test {

// Writes protobuf wire bytes: u() a varint field, s() a length-delimited one, m() a
// nested message.
struct Proto {
  std::string bytes;
  static std::string varint(uint64_t v) {
    std::string out;
    do {
      unsigned char b = v & 0x7F;
      v >>= 7;
      out.push_back(static_cast<char>(v ? b | 0x80 : b));
    } while (v);
    return out;
  }
  Proto& u(uint32_t field, uint64_t v) {
    bytes += varint(uint64_t{field} << 3) + varint(v);
    return *this;
  }
  Proto& s(uint32_t field, std::string_view v) {
    bytes += varint((uint64_t{field} << 3) | 2) + varint(v.size()) + std::string(v);
    return *this;
  }
  Proto& m(uint32_t field, const Proto& inner) { return s(field, inner.bytes); }
};

}  // namespace quillmoth::antigravity_test
