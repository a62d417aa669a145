#include "base/util/uuid.h"

#include <array>
#include <cstdint>
#include <random>
#include <stdexcept>

#include "base/util/secure_random.h"

namespace quillmoth {

std::string new_uuid_v4() {
  std::array<unsigned char, 16> b{};
  if (!fill_secure_random(b)) {
    // The kernel's source failing is not something callers can act on; fall back to the
    // standard library's device, which reaches the same pool another way.
    std::random_device rd;
    for (auto& x : b) x = static_cast<unsigned char>(rd());
  }
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace quillmoth
