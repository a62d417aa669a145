#include "cache_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "bridge_test_support.h"
#include "settings/settings_cache_dir.h"
#include "settings/settings_cache_dir_cases.h"
#include "folders.h"
#include "inbox_event.h"
#include "link_swapper.h"

namespace quillmoth::bridge {
namespace {

class BridgeCacheDirTest : public test_support::IsolatedTest {};

// A clock a millisecond further on each reading, so that every event has a name of its own.
std::uint64_t counting_ms() {
  static std::uint64_t ms = 1735787046123ull;
  return ms++;
}
std::uint32_t test_pid() { return 4242; }

// The table the application's tests hold its own reading to.
TEST_F(BridgeCacheDirTest, EverySettingsFileNamesWhatTheApplicationReads) {
  const std::string settings = (app_dir() / "settings.json").string();
  for (const auto& c : settings_cases::cache_dir_cases()) {
    test_support::write_file(settings, c.file);
    EXPECT_EQ(cache_dir_named_by_settings(settings).directory, c.directory) << c.name;
  }
}

TEST_F(BridgeCacheDirTest, FollowsTheSettingsFileOfTheApplicationFolder) {
  EXPECT_EQ(app_folder(), app_dir().string());
  EXPECT_EQ(bridge_cache_dir().directory, app_dir().string());  // no settings.json

  const auto chosen = root() / "srv" / "q";
  test_support::write_file(app_dir() / "settings.json",
                           settings_cases::settings_file(",\"cacheDirectory\":\" " + chosen.string() + " \""));
  EXPECT_EQ(bridge_cache_dir().directory, chosen.string());
  EXPECT_TRUE(std::filesystem::is_directory(chosen));  // made, as the application makes it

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
  const auto chosen = root() / "srv" / "q";
  const std::string head = settings_cases::settings_file(",\"cacheDirectory\":\"" + chosen.string() + "\"");
  std::string at_limit = head;
  at_limit.insert(at_limit.size() - 1, kMaxSettingsFileBytes - head.size(), ' ');  // blanks before the last brace
  ASSERT_EQ(at_limit.size(), kMaxSettingsFileBytes);
  test_support::write_file(app_dir() / "settings.json", at_limit);
  EXPECT_EQ(bridge_cache_dir().directory, chosen.string());
  EXPECT_FALSE(bridge_cache_dir().warning);

  test_support::write_file(app_dir() / "settings.json", at_limit + " ");
  const BridgeCacheDir over = bridge_cache_dir();
  EXPECT_EQ(over.directory, app_dir().string());
  ASSERT_TRUE(over.warning);
  EXPECT_EQ(*over.warning, (app_dir() / "settings.json").string() + " is larger than 1048576 bytes and was not "
                           "read; using the application folder");
}

// The folder the file names is held to the application's rule: one it refuses leaves
// the events in the application folder, and the warning says why.
TEST_F(BridgeCacheDirTest, AFolderTheRuleRefusesLeavesTheApplicationFolder) {
  namespace fs = std::filesystem;
  const auto name = [&](const fs::path& dir) {
    test_support::write_file(app_dir() / "settings.json",
                             settings_cases::settings_file(",\"cacheDirectory\":\"" + dir.string() + "\""));
  };
  fs::create_directories(root() / "open");
  fs::permissions(root() / "open", fs::perms::all);
  fs::create_directories(root() / "open" / "mine");
  fs::permissions(root() / "open" / "mine", fs::perms::owner_all);
  fs::create_directories(root() / "sealed");
  fs::permissions(root() / "sealed", fs::perms::none);
  test_support::write_file(root() / "file", "x");
  for (const fs::path& refused : {root() / "open", root() / "open" / "mine", root() / "sealed", root() / "file"}) {
    name(refused);
    const BridgeCacheDir cache = bridge_cache_dir();
    EXPECT_EQ(cache.directory, app_dir().string()) << refused;
    ASSERT_TRUE(cache.warning) << refused;
    EXPECT_TRUE(cache.warning->starts_with("the cache directory " + refused.string() + " was not used (缓存目录"))
        << *cache.warning;
  }
  EXPECT_FALSE(fs::exists(root() / "open" / "mine" / "inbox"));
  fs::permissions(root() / "sealed", fs::perms::owner_all);

  // A settings file others could have written names nothing.
  name(root() / "fine");
  fs::permissions(app_dir(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(app_dir() / "settings.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write);
  const BridgeCacheDir planted = bridge_cache_dir();
  EXPECT_EQ(planted.directory, app_dir().string());
  EXPECT_EQ(planted.warning, (app_dir() / "settings.json").string() +
                                 " was not used (group or other users can write to the file); using the application folder");
  EXPECT_FALSE(fs::exists(root() / "fine"));
}

// The settings name a link that is swapped all the while between the user's own folder
// and another user's: every event goes where the link led when it was judged, or to the
// application folder, never into the other user's folder.
TEST_F(BridgeCacheDirTest, EventsThroughASwappedLinkGoOnlyWhereItWasJudged) {
  namespace fs = std::filesystem;
  const fs::path own = root() / "own";
  const fs::path theirs = root() / "theirs";
  fs::create_directories(own);
  fs::permissions(own, fs::perms::owner_all);
  fs::create_directories(theirs);
  fs::permissions(theirs, fs::perms::all);
  if (::geteuid() == 0) ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  test_support::write_file(app_dir() / "settings.json",
                           settings_cases::settings_file(",\"cacheDirectory\":\"" + (root() / "cache").string() + "\""));
  int to_own = 0;
  {
    testing::LinkSwapper swapper(root() / "cache", own, theirs);
    for (int i = 0; i < 200; ++i) {
      const BridgeCacheDir cache = bridge_cache_dir();
      ASSERT_TRUE(cache.directory == fs::canonical(own).string() || cache.directory == app_dir().string())
          << cache.directory;
      to_own += cache.directory != app_dir().string();
      ASSERT_TRUE(publish_inbox_event(Json::object(), cache.directory, Clock{&counting_ms, &test_pid}));
    }
  }
  EXPECT_GT(to_own, 0);
  EXPECT_EQ(test_support::files_in(own / "inbox").size(), static_cast<std::size_t>(to_own));
  EXPECT_FALSE(fs::exists(theirs / "inbox"));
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
