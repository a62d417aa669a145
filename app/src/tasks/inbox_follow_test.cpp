#include "tasks/inbox_follow.h"

#include <gtest/gtest.h>

#include "platform/known_folders.h"
#include "seams/app_folder.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using testing::test_root;

// Where the bridge writes for each kind of setting: only a folder it would take itself is
// followed, by the path it writes through (links resolved).
TEST(InboxFollow, TheNamedInboxIsTheOneTheBridgeWritesInto) {
  auto system_folders = platform::make_system_known_folders();
  const platform::KnownFolders& folders = *system_folders;
  const fs::path own = test_root() / "own";
  fs::create_directories(own / "inbox");
  fs::permissions(own, fs::perms::owner_all);
  fs::create_directory_symlink(own, test_root() / "link");
  fs::create_directories(test_root() / "open" / "mine");
  fs::permissions(test_root() / "open", fs::perms::all);
  struct Case {
    std::optional<std::string> setting;
    std::optional<fs::path> inbox;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},                            // the application folder
      {default_app_data_dir(folders).string(), std::nullopt},  // the same, named
      {"relative/cache", std::nullopt},                        // the bridge takes the application folder
      {own.string(), fs::canonical(own) / "inbox"},
      {(test_root() / "link").string(), fs::canonical(own) / "inbox"},
      {(test_root() / "missing").string(), test_root() / "missing" / "inbox"},  // the bridge makes it
      {(test_root() / "open" / "mine").string(), std::nullopt},                 // refused by the rule
  };
  for (const Case& c : cases) {
    EXPECT_EQ(named_inbox_folder(folders, c.setting), c.inbox) << c.setting.value_or("none");
  }
  EXPECT_FALSE(fs::exists(test_root() / "missing"));
}

// A folder no longer named stays followed for the grace time, and is named again
// without being followed twice.
TEST(InboxFollow, AFolderNoLongerNamedIsLeftOnlyAfterTheGrace) {
  using namespace std::chrono_literals;
  FollowedInboxes followed(10s);
  const auto t0 = FollowedInboxes::Clock::now();
  const fs::path a = "/c/a/inbox", b = "/c/b/inbox";
  EXPECT_TRUE(followed.name(a, t0));
  EXPECT_FALSE(followed.name(a, t0 + 1s));
  EXPECT_TRUE(followed.name(b, t0 + 2s));
  EXPECT_EQ(followed.list(), (std::vector<fs::path>{a, b}));
  EXPECT_TRUE(followed.unnamed_past_grace(t0 + 11s).empty());
  EXPECT_EQ(followed.unnamed_past_grace(t0 + 12s), std::vector<fs::path>{a});
  EXPECT_FALSE(followed.name(a, t0 + 13s));  // named again: kept
  EXPECT_TRUE(followed.unnamed_past_grace(t0 + 22s).empty());
  EXPECT_FALSE(followed.name(std::nullopt, t0 + 31s));  // the start's folder named again
  EXPECT_EQ(followed.unnamed_past_grace(t0 + 41s), (std::vector<fs::path>{a, b}));
  followed.remove(a);
  EXPECT_EQ(followed.list(), std::vector<fs::path>{b});
}

}  // namespace
}  // namespace quillmoth
