// The sealed form of a workbench bundle: strict base64, PBKDF2-HMAC-SHA256 key
// derivation and AES-256-GCM sealing and opening of the payload text (OpenSSL).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/util/result.h"

namespace quillmoth::workbench::backup {

inline constexpr std::string_view kEncryptedFormat = "quillmoth-workbench-encrypted-v1";
inline constexpr std::uint32_t kSealIterations = 120000;
// Fewer iterations than this are raised to it when opening.
inline constexpr std::uint32_t kMinOpenIterations = 10000;
// More iterations than this are refused when opening: a crafted bundle with the largest
// count would otherwise keep the key derivation busy for about half an hour.
inline constexpr std::uint32_t kMaxOpenIterations = 10000000;

// RFC 4648 base64 with the standard alphabet and "=" padding, on one line.
std::string base64_encode(std::span<const unsigned char> bytes);
std::string base64_encode(std::string_view bytes);
// Strict decoding: length a multiple of four, canonical padding, nothing outside the
// alphabet (white space included) and zero spare bits in the last character. None when
// the text breaks any of these.
std::optional<std::string> base64_decode_strict(std::string_view text);

// Seals `payload` under the already trimmed, non-empty `passphrase` with 120000
// iterations; gives the envelope text (two-space indented, members in their fixed
// order), or "无法生成加密随机数。", "无法生成加密 Nonce。", "初始化 AES-256-GCM 密钥失败。",
// "加密备份包失败。".
Result<std::string> encrypt_bundle(std::string_view payload, std::string_view passphrase);
// The same with a chosen iteration count (for envelopes written by older or other
// writers; the export always uses encrypt_bundle).
Result<std::string> seal_bundle(std::string_view payload, std::string_view passphrase, std::uint32_t iterations);

// Opens an envelope read from the parsed bundle `envelope` (an object whose "format" is
// the encrypted word) with the untrimmed `passphrase`, and gives the decrypted payload
// text. Checks, in order: the envelope's members ("加密备份格式无效：" + the reader's
// text, or the iteration limit), the passphrase ("该备份包已加密，请输入导出时设置的口令。"),
// salt, nonce, nonce length and ciphertext ("加密备份包的 salt 无效。", "加密备份包的 nonce 无效。",
// "加密备份包的 nonce 长度无效。", "加密备份包的密文无效。"), the key ("初始化解密密钥失败。")
// and the tag ("解密失败：口令错误或备份文件已损坏。"); nothing of the plaintext is handed out
// before the tag is verified.
Result<std::string> open_envelope(const nlohmann::json& envelope, std::string_view passphrase);

}  // namespace quillmoth::workbench::backup
