/*
 * Turns a payload text into a sealed JSON envelope and back. Sealing draws a random salt and
 * nonce, derives a key from the passphrase, encrypts with AES-256-GCM and writes the binary parts
 * as base64. Opening reads the envelope, checks its members, derives the key again and decrypts.
 * Both directions must feed OpenSSL the same format word as authenticated data and agree on the
 * sizes below, or the tag will not match.
 */
#include "workbench/backup/bundle_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <memory>

#include <fmt/format.h>

#include "base/util/utf8.h"
#include "workbench/record_reader.h"

namespace quillmoth::workbench::backup {
namespace {

// The salt length used when sealing; opening accepts a salt of another length.
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kKeyBytes = 32;
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63, or -1 for any other character. "=" is among those, which is how padding in a data
// position gets refused.
int alphabet_index(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The derived key, wiped when it goes out of scope so no copy of it stays in freed memory.
struct Key {
  std::array<unsigned char, kKeyBytes> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Holds null when OpenSSL cannot allocate a context, so callers test it before use.
CipherContext new_context() { return CipherContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free); }

bool derive_key(std::string_view passphrase, std::string_view salt, std::uint32_t iterations,
                Key& key) {
  // OpenSSL takes the count as an int; the opening limit keeps it well inside.
  return PKCS5_PBKDF2_HMAC(passphrase.data(), static_cast<int>(passphrase.size()),
                           reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                           static_cast<int>(iterations), EVP_sha256(), kKeyBytes, key.bytes.data()) == 1;
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Holds just the members that opening works with; the format, kdf and cipher words are not kept.
struct Envelope {
  std::uint32_t iterations = 0;
  std::string salt, nonce, ciphertext;
};

// The position of a name here is the index that read_envelope's callback tests, so reordering the
// names means changing those numbers too.
constexpr std::array<std::string_view, 7> kEnvelopeKeys = {"format", "kdf",   "iterations", "cipher",
                                                           "salt",   "nonce", "ciphertext"};
constexpr std::array<bool, 7> kEnvelopeRequired = {true, true, true, true, true, true, true};

ReadResult<Envelope> read_envelope(const RecordSource& source, const jsondoc::Value& value) {
  Envelope e;
  RecordShape shape{"struct EncryptedEnvelope", kEnvelopeKeys, kEnvelopeRequired, true};
  auto st = read_record(source, value, shape, [&](std::size_t i, const jsondoc::Value& v) -> ReadStatus {
    if (i == 2) {
      auto n = workbench::read_u32(v);
      if (!n) return std::unexpected(n.error());
      e.iterations = *n;
      return {};
    }
    // Indexes 0, 1 and 3 are read as well, so a member that is not a string fails here, but their
    // text is then dropped.
    auto s = read_string(v);
    if (!s) return std::unexpected(s.error());
    if (i == 4) e.salt = std::move(*s);
    if (i == 5) e.nonce = std::move(*s);
    if (i == 6) e.ciphertext = std::move(*s);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return e;
}

}  // namespace

std::string base64_encode(std::span<const unsigned char> in) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = in.size() - i;
  if (rest == 1) {
    std::uint32_t v = in[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    // Two bytes fill 16 of the 18 bits in three characters, the last two bits being zero. "fo" is
    // 0x66 0x6f, so v is 0x666f00, its sextets are 25, 38 and 60, and the result is "Zm8=".
    std::uint32_t v = (in[i] << 16) | (in[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string base64_encode(std::string_view in) { return base64_encode(std::span(bytes(in), in.size())); }

std::optional<std::string> base64_decode_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  // Counts two padding characters at most. In "Z===" the second character therefore still counts
  // as data and is refused as outside the alphabet.
  if (!text.empty() && text.back() == '=') pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    // Only the final group may be padded; the "=" inside "Zm9=Zm9v" falls in a full group and is
    // refused.
    bool last = i + 4 == text.size();
    std::size_t data_chars = last ? 4 - pad : 4;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int d = 0;
      if (k < data_chars) {
        d = alphabet_index(text[i + k]);
        if (d < 0) return std::nullopt;
      }
      // Padding adds six zero bits, so v is 24 bits wide in each group and the shifts below hold
      // for short groups too.
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (data_chars >= 3) out += static_cast<char>((v >> 8) & 0xff);
    if (data_chars == 4) out += static_cast<char>(v & 0xff);
    // A canonical encoding leaves the bits below the last byte's end zero.
    if (data_chars == 2 && (v & 0xffff) != 0) return std::nullopt;
    // For three characters the spare bits are the low two of the third. "Zm9=" ends in 61, binary
    // 111101, which leaves 0x40 in the low byte and is refused, so "Zm8=" remains the one spelling
    // of "fo".
    if (data_chars == 3 && (v & 0xff) != 0) return std::nullopt;
  }
  return out;
}

// The sealed bytes are the ciphertext followed by the 16-byte tag. The iteration count is stored
// beside them because opening needs it to reach the same key.
Result<std::string> seal_bundle(std::string_view payload, std::string_view passphrase, std::uint32_t iterations) {
  std::array<unsigned char, kSaltBytes> salt{};
  std::array<unsigned char, kNonceBytes> nonce{};
  if (RAND_bytes(salt.data(), salt.size()) != 1) return fail("无法生成加密随机数。");
  if (RAND_bytes(nonce.data(), nonce.size()) != 1) return fail("无法生成加密 Nonce。");
  Key key;
  std::string_view salt_text(reinterpret_cast<const char*>(salt.data()), salt.size());
  auto ctx = new_context();
  // The cipher is chosen first without a key, because the nonce length has to be set before the
  // key and nonce are loaded.
  if (!derive_key(passphrase, salt_text, iterations, key) || !ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), nonce.data()) != 1) {
    return fail("初始化 AES-256-GCM 密钥失败。");
  }
  // GCM output is as long as its input, so the tag starts exactly at payload.size().
  std::string sealed(payload.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  int len = 0;
  // A null output makes this call add authenticated data: the format word is covered by the tag
  // but not encrypted. It has to come before the payload.
  bool ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(kEncryptedFormat),
                              static_cast<int>(kEncryptedFormat.size())) == 1 &&
            EVP_EncryptUpdate(ctx.get(), out, &len, bytes(payload), static_cast<int>(payload.size())) == 1;
  int tail = 0;
  // The tag exists only once the final call has finished, so fetching it must stay last.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + len, &tail) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + payload.size()) == 1;
  if (!ok) return fail("加密备份包失败。");

  nlohmann::ordered_json envelope = {
      {"format", std::string(kEncryptedFormat)},
      {"kdf", "pbkdf2-hmac-sha256"},
      {"iterations", iterations},
      {"cipher", "aes-256-gcm"},
      {"salt", base64_encode(salt)},
      {"nonce", base64_encode(nonce)},
      {"ciphertext", base64_encode(sealed)},
  };
  return envelope.dump(2);
}

Result<std::string> encrypt_bundle(std::string_view payload, std::string_view passphrase) {
  return seal_bundle(payload, passphrase, kSealIterations);
}

Result<std::string> open_envelope(const nlohmann::json& document, std::string_view passphrase) {
  RecordSource source = RecordSource::from_json(document);
  auto envelope = read_envelope(source, source.root());
  if (!envelope) return fail("加密备份格式无效：" + source.message(envelope.error()));
  // Checked before any key derivation, whose running time grows with this count.
  if (envelope->iterations > kMaxOpenIterations) {
    return fail(fmt::format("加密备份格式无效：迭代次数 {} 超过上限 {}。", envelope->iterations, kMaxOpenIterations));
  }
  // The passphrase was trimmed before sealing, so the same trimming is needed here to reach the
  // same key.
  std::string_view pass = utf8::trim_white_space(passphrase);
  if (pass.empty()) return fail("该备份包已加密，请输入导出时设置的口令。");
  auto salt = base64_decode_strict(envelope->salt);
  if (!salt) return fail("加密备份包的 salt 无效。");
  auto nonce = base64_decode_strict(envelope->nonce);
  if (!nonce) return fail("加密备份包的 nonce 无效。");
  // OpenSSL reads kNonceBytes from this buffer without knowing its size, so a shorter one would be
  // read past its end.
  if (nonce->size() != kNonceBytes) return fail("加密备份包的 nonce 长度无效。");
  auto sealed = base64_decode_strict(envelope->ciphertext);
  if (!sealed) return fail("加密备份包的密文无效。");

  Key key;
  // An envelope that states 1 is derived with 10000, so it opens only if it was really sealed with
  // 10000.
  std::uint32_t iterations = std::max(envelope->iterations, kMinOpenIterations);
  auto ctx = new_context();
  if (!derive_key(pass, *salt, iterations, key) || !ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes(*nonce)) != 1) {
    return fail("初始化解密密钥失败。");
  }
  // A failed tag check cannot tell a wrong passphrase from changed bytes, so both share one text.
  constexpr const char* kBadOpen = "解密失败：口令错误或备份文件已损坏。";
  // Without this test the subtraction below would wrap around for a text shorter than the tag.
  if (sealed->size() < kTagBytes) return fail(kBadOpen);
  std::size_t body = sealed->size() - kTagBytes;
  std::string plain(body, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  // A separate copy, since the control call takes a pointer to non-const data.
  std::string tag = sealed->substr(body);
  int len = 0, tail = 0;
  // Follows the sealing order: format word, then body. The expected tag must be set before the
  // final call, because that call does the comparison and decides whether the decrypted bytes may
  // be used.
  bool ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(kEncryptedFormat),
                              static_cast<int>(kEncryptedFormat.size())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), out, &len, bytes(*sealed), static_cast<int>(body)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) == 1;
  if (!ok) {
    // Bytes that failed the tag are nobody's plaintext; none of them is handed on.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail(kBadOpen);
  }
  return plain;
}

}  // namespace quillmoth::workbench::backup
