/*
 * Makes the random and hashed texts of the community sign-in and checks the form of such texts.
 * Secrets and challenges both pass through `base64url`, whose alphabet is the same set of
 * characters that `is_token_text` accepts.
 */
#include "account/sign_in_secrets.h"

#include <openssl/sha.h>

#include <array>

#include "base/util/secure_random.h"

namespace quillmoth::account {

RandomSource system_random() {
  return [](std::span<unsigned char> out) { return fill_secure_random(out).has_value(); };
}

std::string base64url(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds 4n/3 up, which is the exact unpadded length: 32 bytes give 130 / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three, with the missing low bits zero: a
  // lone 0xFF splits into 63 and 48, "_w".
  if (const std::size_t rest = bytes.size() - i; rest == 1) {
    const unsigned v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> new_community_request_secret(const RandomSource& random) {
  std::array<unsigned char, 32> bytes{};
  // An empty function counts as a failed source; calling it would throw.
  if (!random || !random(bytes)) return fail(std::string(kSecureRequestFailed));
  std::string out = base64url(bytes);
  bytes.fill(0);
  return out;
}

// Hashes the verifier's characters as they stand, not the bytes they encode.
std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
  return base64url(digest);
}

bool is_token_text(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_valid_request_id(std::string_view id) {
  // Passing the id's own size leaves only the character check to `is_token_text`.
  return id.size() >= 16 && id.size() <= 128 && is_token_text(id, id.size());
}

}  // namespace quillmoth::account
