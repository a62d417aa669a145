#include "cache_dir.h"

#include <gtest/gtest.h>

#include "bridge_test_support.h"
#include "settings/settings_cache_dir.h"
#include "settings/settings_cache_dir_cases.h"
#include "folders.h"

namespace quillmoth::bridge {
namespace {

class BridgeCacheDirTest : public test_support::IsolatedTest {};

// The table the application's tests hold its own reading to.
TEST_F(BridgeCacheDirTest, EverySettingsFileLeadsWhereTheApplicationLooks) {
  for (const auto& c : settings_cases::cache_dir_cases()) {
    test_support::write_file(app_dir() / "settings.json", c.file);
    EXPECT_EQ(bridge_cache_dir().directory, c.directory.value_or(app_dir().string())) << c.name;
  }
}

TEST_F(BridgeCacheDirTest, FollowsTheSettingsFileOfTheApplicationFolder) {
  EXPECT_EQ(app_folder(), app_dir().string());
  EXPECT_EQ(bridge_cache_dir().directory, app_dir().string());  // no settings.json

  test_support::write_file(app_dir() / "settings.json", settings_cases::settings_file(R"(,"cacheDirectory":" /srv/q ")"));
  EXPECT_EQ(bridge_cache_dir().directory, "/srv/q");

  // Read afresh each time.
  test_support::write_file(app_dir() / "settings.json", settings_cases::settings_file(R"(,"cacheDirectory":"rel")"));
  EXPECT_EQ(bridge_cache_dir().directory, app_dir().string());

  std::filesystem::remove(app_dir() / "settings.json");
  std::filesystem::create_directories(app_dir() / "settings.json");  // unreadable as a file
  EXPECT_EQ(bridge_cache_dir().directory, app_dir().string());
}

// A settings file past the limit is not read (as the application refuses it): the
// application folder is used and the warning says why; at the limit it is read.
TEST_F(BridgeCacheDirTest, OversizedSettingsFileIsNotReadAndSaysSo) {
  const std::string head = settings_cases::settings_file(R"(,"cacheDirectory":"/srv/q")");
  std::string at_limit = head;
  at_limit.insert(at_limit.size() - 1, kMaxSettingsFileBytes - head.size(), ' ');  // blanks before the last brace
  ASSERT_EQ(at_limit.size(), kMaxSettingsFileBytes);
  test_support::write_file(app_dir() / "settings.json", at_limit);
  EXPECT_EQ(bridge_cache_dir().directory, "/srv/q");
  EXPECT_FALSE(bridge_cache_dir().warning);

  test_support::write_file(app_dir() / "settings.json", at_limit + " ");
  const BridgeCacheDir over = bridge_cache_dir();
  EXPECT_EQ(over.directory, app_dir().string());
  ASSERT_TRUE(over.warning);
  EXPECT_EQ(*over.warning, (app_dir() / "settings.json").string() + " is larger than 1048576 bytes and was not "
                           "read; using the application folder");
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
