// The secrets of the community sign-in: the random verifier and launch token (32 bytes,
// base64url without padding), the S256 challenge of a verifier, and the request id rule.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/util/result.h"

namespace quillmoth::account {

inline constexpr std::string_view kSecureRequestFailed = "无法创建安全登录请求，请重试";

// Fills the bytes from a secure random source; false when the source fails.
using RandomSource = std::function<bool(std::span<unsigned char>)>;

// The system's secure random source (the kernel's, see base/util/secure_random.h).
RandomSource system_random();

// base64url without padding.
std::string base64url(std::span<const unsigned char> bytes);

// 32 random bytes as 43 base64url characters; "无法创建安全登录请求，请重试" when the
// source fails.
Result<std::string> new_community_request_secret(const RandomSource& random);

// The S256 challenge: base64url of SHA-256 over the verifier's bytes (43 characters).
std::string pkce_challenge(std::string_view verifier);

// True for 16 to 128 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_request_id(std::string_view id);

// True for `length` bytes of ASCII letters, digits, "-" and "_".
bool is_token_text(std::string_view text, std::size_t length);

}  // namespace quillmoth::account
