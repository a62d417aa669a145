/*
 * Table and file tests of the link rules and of saving a share image. The link and refusal tests
 * pass literal input and compare the answer, so they need no set-up. The saving test writes real
 * files below `testing::test_root()`, and its steps build on each other: each expected name
 * depends on the files the earlier saves left behind.
 */
#include <gtest/gtest.h>

#include "desktop/openers/link_rules.h"
#include "desktop/openers/share_image.h"
#include "test_env.h"
#include "base/util/atomic_file.h"

namespace quillmoth::openers {
namespace {

// Only the signature and the total size matter to the code under test, so the rest is zeros and no
// real picture is needed.
std::vector<std::uint8_t> png(std::size_t size = 64) {
  std::vector<std::uint8_t> b(size, 0);
  const std::uint8_t sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(sig, sig + 8, b.begin());
  return b;
}

TEST(LinkRulesTest, OnlyWebAndAgentSchemesMayBeOpened) {
  struct Case {
    const char* link;
    bool ok;
  } cases[] = {{"https://example.com/c/1", true}, {"HTTP://x", true},        {"codex://threads/abc", true},
               {"cursor://", true},               {"marvis://client/x", true}, {"file:///etc/passwd", false},
               {"javascript:alert(1)", false},    {"/usr/bin/xterm", false},   {"sh -c 'rm'", false},
               {"http:/x", false},                {"https://a\nb", false},     {"", false},
               {"smb://host/share", false}};
  for (const auto& c : cases) EXPECT_EQ(is_openable_link(c.link), c.ok) << c.link;
  EXPECT_TRUE(is_http_url("HtTpS://x"));
  EXPECT_FALSE(is_http_url("http:/x"));
  EXPECT_FALSE(is_http_url("ftp://x"));
}

TEST(LinkRulesTest, BrowserNamesTitlesAndLogTokens) {
  EXPECT_EQ(browser_display_name("C:\\Program Files/Google/Chrome/Application/chrome.exe"), "Google Chrome");
  EXPECT_EQ(browser_display_name("/usr/bin/firefox-esr"), "Mozilla Firefox");
  // "launcher.exe" becomes Opera by the folder in its path; the same file under Tools, below,
  // falls back to its stem.
  EXPECT_EQ(browser_display_name("C:\\Users\\me\\AppData\\Local/Programs/Opera/launcher.exe"), "Opera");
  EXPECT_EQ(browser_display_name("C:\\Tools/launcher.exe"), "launcher");
  EXPECT_EQ(title_matches("Fix the build - Codex", "Codex"), true);
  EXPECT_EQ(title_matches("codex", "Codex"), true);
  // The name has to be the whole title or come last after " - "; standing at the front is not
  // enough.
  EXPECT_EQ(title_matches("Codex helper window", "Codex"), false);
  EXPECT_EQ(log_token_value("a=1 b=2=3", "b"), "2=3");
  // The first "b" has no "=" and is skipped, so the search goes on to "b=7".
  EXPECT_EQ(log_token_value("b a=1 b=7", "b"), "7");
  EXPECT_EQ(log_token_value("b", "b"), std::nullopt);
}

TEST(ShareImageTest, RefusalsInTheirOrder) {
  // Nine bytes long, so it passes the length check and is refused for its signature.
  std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0, 0, 0, 0, 0, 0};
  // `refusal` is the exact text expected, or none when the name and bytes are accepted. The rows
  // pin the order of the checks as well: "a/.." is an invalid name, whereas "a/b.png" is a name
  // that is not plain. "C:b.png" counts as a drive path, but "ab:c.png" does not, as a drive has
  // one letter, and so fails on its colon.
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string name;
    std::optional<std::string> refusal;
  } cases[] = {
      {png(7), "a.png", "分享图片不是有效的 PNG 文件。"},
      {jpeg, "a.png", "分享图片不是有效的 PNG 文件。"},
      {png(kMaxShareImageBytes + 1), "a.png", "分享图片过大，无法保存。"},
      {png(kMaxShareImageBytes), "a.png", std::nullopt},
      {png(), "   ", "分享图片文件名无效。"},
      {png(), "..", "分享图片文件名无效。"},
      {png(), "a\xC0\x80.png", "分享图片文件名无效。"},      // overlong NUL
      {png(), "a\xED\xA0\x80.png", "分享图片文件名无效。"},  // surrogate
      {png(), std::string(177, 'a') + ".png", "分享图片文件名无效。"},
      {png(), std::string(176, 'a') + ".png", std::nullopt},
      {png(), "一二三" + std::string(168, 'a') + ".png", "分享图片文件名无效。"},  // 181 bytes
      {png(), "一二三" + std::string(167, 'a') + ".png", std::nullopt},       // 180 bytes
      {png(), "a/b.png", "分享图片文件名必须是纯 PNG 文件名。"},
      {png(), "C:b.png", "分享图片文件名必须是纯 PNG 文件名。"},
      {png(), "b.png/", "分享图片文件名必须是纯 PNG 文件名。"},
      {png(), "a\\b.png\\", "分享图片文件名必须是纯 PNG 文件名。"},
      {png(), "b.png/.", "分享图片文件名必须是纯 PNG 文件名。"},
      {png(), "/", "分享图片文件名无效。"},
      {png(), "a/..", "分享图片文件名无效。"},
      {png(), "a.jpg", "分享图片文件名必须是纯 PNG 文件名。"},
      {png(), "ab:c.png", "分享图片文件名包含无效字符。"},
      {png(), "what?.png", "分享图片文件名包含无效字符。"},
      {png(), ".png", std::nullopt},
      {png(), "Report.PNG", std::nullopt},
  };
  for (const auto& c : cases) {
    std::string name;
    // The name is cut to 20 bytes in the failure message, since some rows are about 180 bytes
    // long.
    EXPECT_EQ(check_share_image(c.bytes, c.name, &name), c.refusal) << c.name.substr(0, 20);
  }
}

TEST(ShareImageTest, SavesUnderAFreeNameAndNeverOverwrites) {
  auto downloads = testing::test_root() / "Downloads";
  // The spaces around the name are trimmed before the file is named.
  auto first = save_usage_share_image(png(), "  report.png ", downloads, testing::test_root() / "app");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (downloads / "report.png").string());
  // The first file is still there, so numbering starts at 2.
  auto second = save_usage_share_image(png(), "report.png", downloads, testing::test_root() / "app");
  EXPECT_EQ(*second, (downloads / "report (2).png").string());
  auto third = save_usage_share_image(png(), "report.png", downloads, testing::test_root() / "app");
  EXPECT_EQ(*third, (downloads / "report (3).png").string());
  // The upper-case extension stays in the stem.
  ASSERT_TRUE(save_usage_share_image(png(), "Report.PNG", downloads, testing::test_root() / "app"));
  // The second save of this name: only a lower-case ".png" is cut off before the number is added,
  // hence the two extensions.
  EXPECT_EQ(*save_usage_share_image(png(), "Report.PNG", downloads, testing::test_root() / "app"),
            (downloads / "Report.PNG (2).png").string());
  // Without a Downloads folder: the application folder.
  auto app = save_usage_share_image(png(), "x.png", std::nullopt, testing::test_root() / "app");
  EXPECT_EQ(*app, (testing::test_root() / "app" / "x.png").string());
  // 64 is the default size of png(), so the first file was written in full and the later saves
  // left its length alone.
  EXPECT_EQ(read_whole_file(*first)->size(), 64u);
}

}  // namespace
}  // namespace quillmoth::openers
