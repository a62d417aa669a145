/*
 * Hashes the text in one call through OpenSSL's EVP interface, then writes each digest byte as two
 * hex digits, high half first: 0x0f becomes "0f".
 */
#include "base/util/sha256.h"

#include <openssl/evp.h>

namespace quillmoth {

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

}  // namespace quillmoth
