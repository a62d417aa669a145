#include "cache_dir.h"

#include <gtest/gtest.h>

#include "bridge_test_support.h"
#include "folders.h"

namespace quillmoth::bridge {
namespace {

TEST(CacheDirFromSettings, OnlyATrimmedAbsoluteStringIsUsed) {
  struct Case {
    std::string text;
    std::optional<std::string> dir;
  };
  const Case cases[] = {
      {R"({"cacheDirectory":"/data/cache"})", "/data/cache"},
      {R"({"cacheDirectory":"  /data/cache \u3000"})", "/data/cache"},
      {R"({"theme":"dark","cacheDirectory":"/a b/c/"})", "/a b/c/"},
      {R"({"cacheDirectory":"/first","cacheDirectory":"/last"})", "/last"},
      {R"({"cacheDirectory":"cache"})", std::nullopt},
      {R"({"cacheDirectory":"./cache"})", std::nullopt},
      {R"({"cacheDirectory":"D:\\Cache"})", std::nullopt},
      {R"({"cacheDirectory":"~/cache"})", std::nullopt},
      {R"({"cacheDirectory":null})", std::nullopt},
      {R"({"cacheDirectory":5})", std::nullopt},
      {R"({"cacheDirectory":"   "})", std::nullopt},
      {R"({"cacheDirectory":""})", std::nullopt},
      {R"({"cacheDirectory":"/tmp/x\u0000/../elsewhere"})", std::nullopt},
      {R"({"CacheDirectory":"/data"})", std::nullopt},
      {R"(["/data"])", std::nullopt},
      {"\xEF\xBB\xBF{\"cacheDirectory\":\"/data\"}", std::nullopt},
      {"{\"cacheDirectory\":\"/da\xFFta\"}", std::nullopt},
      {R"({"cacheDirectory":"/data")", std::nullopt},  // caught half-written
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cache_dir_from_settings_text(c.text), c.dir) << ::testing::PrintToString(c.text);
}

class BridgeCacheDirTest : public test_support::IsolatedTest {};

TEST_F(BridgeCacheDirTest, FollowsTheSettingsFileOfTheApplicationFolder) {
  EXPECT_EQ(app_folder(), app_dir().string());
  EXPECT_EQ(bridge_cache_dir(), app_dir().string());  // no settings.json

  test_support::write_file(app_dir() / "settings.json", R"({"cacheDirectory":" /srv/quillmoth "})");
  EXPECT_EQ(bridge_cache_dir(), "/srv/quillmoth");

  // Read afresh each time.
  test_support::write_file(app_dir() / "settings.json", R"({"cacheDirectory":"relative"})");
  EXPECT_EQ(bridge_cache_dir(), app_dir().string());

  std::filesystem::remove(app_dir() / "settings.json");
  std::filesystem::create_directories(app_dir() / "settings.json");  // unreadable as a file
  EXPECT_EQ(bridge_cache_dir(), app_dir().string());
}

TEST_F(BridgeCacheDirTest, AnOversizedSettingsFileCountsAsUnusable) {
  std::string big = R"({"cacheDirectory":"/srv/q","pad":")" + std::string(kMaxSettingsBytes, 'x') + "\"}";
  test_support::write_file(app_dir() / "settings.json", big);
  EXPECT_EQ(bridge_cache_dir(), app_dir().string());
}

TEST_F(BridgeCacheDirTest, ApplicationFolderFollowsTheSameRulesAsTheApp) {
  ::setenv("XDG_CONFIG_HOME", "relative/config", 1);  // not absolute: ignored
  EXPECT_EQ(app_folder(), (home() / ".config" / "quillmoth-ai").string());
  ::setenv("XDG_CONFIG_HOME", (root() / "xdg/").c_str(), 1);
  EXPECT_EQ(app_folder(), (root() / "xdg" / "quillmoth-ai").string());
}

TEST_F(BridgeCacheDirTest, TemporaryFolderIsTheEnvironmentsWhenItExists) {
  EXPECT_EQ(temp_dir(), (root() / "tmp").string());
  ::setenv("TMPDIR", (root() / "missing").c_str(), 1);
  EXPECT_EQ(temp_dir(), "/tmp");
}

}  // namespace
}  // namespace quillmoth::bridge
