/*
 * Checks the base64 rules, then seals small payloads and opens them again, unchanged or with one
 * member altered. The error text shows which step refused an envelope: a malformed member has its
 * own message, while well-formed but wrong data gets as far as the tag check. Tests that seal for
 * themselves or through the fixture mostly use the lowest iteration count, to keep key derivation
 * short.
 */
#include "workbench/backup/bundle_crypto.h"

#include <gtest/gtest.h>

namespace quillmoth::workbench::backup {
namespace {

using nlohmann::json;

TEST(BundleBase64, EncodesAndDecodesOnlyCanonicalText) {
  for (std::string_view bytes : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\x00\x01"}) {
    std::string text = base64_encode(bytes);
    auto back = base64_decode_strict(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, bytes);
  }
  EXPECT_EQ(base64_encode(std::string_view("foobar")), "Zm9vYmFy");
  EXPECT_EQ(base64_encode(std::string_view("fo")), "Zm8=");
  // The cases fail for different reasons: "Zm8" has a wrong length, "Zm9-" leaves the alphabet,
  // "Zg=a" has padding before data, and "Zm9=" and "Zh==" carry non-zero spare bits.
  for (std::string_view bad : {"Zm8", "Zm9v\n", "Zm 9v", "Zm9=", "Zg=a", "Z===", "Zm9-", "Zh==", "Zm9=Zm9v", "===="}) {
    EXPECT_FALSE(base64_decode_strict(bad)) << bad;
  }
}

// The test framework builds this fixture anew for each test, so a test may change the envelope
// without affecting another.
struct Sealed : ::testing::Test {
  // The fewest iterations an envelope is opened with keeps these quick.
  json envelope = json::parse(*seal_bundle(R"({"format":"x"})", "pass word", kMinOpenIterations));

  // Flips the lowest bit of one decoded byte, so the result is still valid base64 of the same
  // length. The position wraps: 29 means byte 13 of a 16-byte salt, byte 5 of a 12-byte nonce and
  // the last tag byte of the 30-byte ciphertext.
  static std::string flip_byte(const std::string& b64, std::size_t at) {
    std::string raw = *base64_decode_strict(b64);
    raw[at % raw.size()] ^= 0x01;
    return base64_encode(raw);
  }
};

TEST_F(Sealed, OpensWithTheTrimmedPassphraseOnly) {
  EXPECT_EQ(envelope["format"], "quillmoth-workbench-encrypted-v1");
  // The payload has 14 characters and the tag adds 16 bytes.
  EXPECT_EQ(base64_decode_strict(envelope["ciphertext"].get<std::string>())->size(), 14u + 16u);
  EXPECT_EQ(base64_decode_strict(envelope["salt"].get<std::string>())->size(), 16u);
  // The ideographic space U+3000 counts as white space at the ends. Spaces inside the passphrase
  // are part of it, so the doubled one below gives another key.
  auto opened = open_envelope(envelope, "\u3000 pass word\n");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, R"({"format":"x"})");
  EXPECT_EQ(open_envelope(envelope, "pass  word").error(), "解密失败：口令错误或备份文件已损坏。");
  EXPECT_EQ(open_envelope(envelope, " \t ").error(), "该备份包已加密，请输入导出时设置的口令。");
  // kdf and cipher words are never trusted: opening always uses the one construction.
  envelope["kdf"] = "scrypt";
  envelope["cipher"] = "none";
  EXPECT_TRUE(open_envelope(envelope, "pass word"));
}

TEST_F(Sealed, AnyChangedByteFailsAuthentication) {
  for (const char* member : {"salt", "nonce", "ciphertext"}) {
    for (std::size_t at : {0u, 5u, 29u}) {
      json changed = envelope;
      changed[member] = flip_byte(envelope[member].get<std::string>(), at);
      EXPECT_EQ(open_envelope(changed, "pass word").error(), "解密失败：口令错误或备份文件已损坏。") << member << at;
    }
  }
  json truncated = envelope;
  // Five bytes cannot even hold the 16-byte tag.
  truncated["ciphertext"] = base64_encode(std::string_view("short"));
  EXPECT_EQ(open_envelope(truncated, "pass word").error(), "解密失败：口令错误或备份文件已损坏。");
  json other_count = envelope;
  // One more round derives a different key, so a changed count shows up as a tag failure although
  // the count itself is not authenticated data.
  other_count["iterations"] = kMinOpenIterations + 1;
  EXPECT_EQ(open_envelope(other_count, "pass word").error(), "解密失败：口令错误或备份文件已损坏。");
}

// The fixture sealed with exactly the floor, so 0 and 1, once raised to it, derive the same key.
TEST_F(Sealed, CountsBelowTheFloorDeriveWithTheFloor) {
  for (std::uint32_t n : {0u, 1u, kMinOpenIterations}) {
    envelope["iterations"] = n;
    EXPECT_TRUE(open_envelope(envelope, "pass word")) << n;
  }
}

TEST_F(Sealed, RefusesMalformedEnvelopesInOrder) {
  struct Case {
    const char* member;
    json value;
    std::string text;
  };
  // Each case replaces one member of a good envelope, so the expected text belongs to that
  // member's check. Nonces of 11 and 13 bytes sit on either side of the required 12.
  std::vector<Case> cases = {
      {"iterations", 4294967295u, "加密备份格式无效：迭代次数 4294967295 超过上限 10000000。"},
      {"iterations", 10000001u, "加密备份格式无效：迭代次数 10000001 超过上限 10000000。"},
      {"iterations", 4294967296u, "加密备份格式无效：invalid value: integer `4294967296`, expected u32"},
      {"iterations", -1, "加密备份格式无效：invalid value: integer `-1`, expected u32"},
      {"iterations", 1.5, "加密备份格式无效：invalid type: floating point `1.5`, expected u32"},
      {"salt", nullptr, "加密备份格式无效：invalid type: null, expected a string"},
      {"kdf", 3, "加密备份格式无效：invalid type: integer `3`, expected a string"},
      {"salt", "AAAA AAAA", "加密备份包的 salt 无效。"},
      {"nonce", "AAAAAAAAAAAAAAA", "加密备份包的 nonce 无效。"},
      {"nonce", base64_encode(std::string(11, 'n')), "加密备份包的 nonce 长度无效。"},
      {"nonce", base64_encode(std::string(13, 'n')), "加密备份包的 nonce 长度无效。"},
      {"ciphertext", "abc", "加密备份包的密文无效。"},
  };
  for (const auto& c : cases) {
    json changed = envelope;
    changed[c.member] = c.value;
    auto r = open_envelope(changed, "pass word");
    ASSERT_FALSE(r) << c.member << " " << c.value;
    EXPECT_EQ(r.error(), c.text);
  }
  json missing = envelope;
  missing.erase("nonce");
  EXPECT_EQ(open_envelope(missing, "pass word").error(), "加密备份格式无效：missing field `nonce`");
  // Salts of any length derive a key.
  for (std::size_t n : {0u, 8u, 32u}) {
    json other = json::parse(*seal_bundle("x", "p", kMinOpenIterations));
    // The salt is swapped after sealing, so the key is wrong; getting the tag's message and not
    // the salt's shows that the length was accepted.
    other["salt"] = base64_encode(std::string(n, 's'));
    EXPECT_EQ(open_envelope(other, "p").error(), "解密失败：口令错误或备份文件已损坏。");
  }
}

TEST(BundleSealing, EachSealingIsFreshAndUsesTheExportCount) {
  auto a = encrypt_bundle("payload", "p");
  auto b = encrypt_bundle("payload", "p");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  json ja = json::parse(*a), jb = json::parse(*b);
  EXPECT_NE(ja["salt"], jb["salt"]);
  EXPECT_NE(ja["nonce"], jb["nonce"]);
  EXPECT_EQ(ja["iterations"], 120000);
  EXPECT_EQ(*open_envelope(jb, "p"), "payload");
  // Compared as raw text, because parsing into json sorts the names and would hide the member
  // order and indentation.
  EXPECT_EQ(a->substr(0, 56), "{\n  \"format\": \"quillmoth-workbench-encrypted-v1\",\n  \"kdf");
}

}  // namespace
}  // namespace quillmoth::workbench::backup
