#include "cache_dir.h"

#include <gtest/gtest.h>

#include "bridge_test_support.h"
#include "settings/settings_cache_dir_cases.h"
#include "folders.h"

namespace quillmoth::bridge {
namespace {

class BridgeCacheDirTest : public test_support::IsolatedTest {};

// The table the application's tests hold its own reading to.
TEST_F(BridgeCacheDirTest, EverySettingsFileLeadsWhereTheApplicationLooks) {
  for (const auto& c : settings_cases::cache_dir_cases()) {
    test_support::write_file(app_dir() / "settings.json", c.file);
    EXPECT_EQ(bridge_cache_dir(), c.directory.value_or(app_dir().string())) << c.name;
  }
}

TEST_F(BridgeCacheDirTest, FollowsTheSettingsFileOfTheApplicationFolder) {
  EXPECT_EQ(app_folder(), app_dir().string());
  EXPECT_EQ(bridge_cache_dir(), app_dir().string());  // no settings.json

  test_support::write_file(app_dir() / "settings.json", settings_cases::settings_file(R"(,"cacheDirectory":" /srv/q ")"));
  EXPECT_EQ(bridge_cache_dir(), "/srv/q");

  // Read afresh each time.
  test_support::write_file(app_dir() / "settings.json", settings_cases::settings_file(R"(,"cacheDirectory":"rel")"));
  EXPECT_EQ(bridge_cache_dir(), app_dir().string());

  std::filesystem::remove(app_dir() / "settings.json");
  std::filesystem::create_directories(app_dir() / "settings.json");  // unreadable as a file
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
