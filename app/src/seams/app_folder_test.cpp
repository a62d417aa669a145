/*
 * Checks where the application folder lies, what set-up creates in it and that the bridge program
 * is found. The system folders stand for the ordinary case, and fakes bring about a missing
 * roaming folder and a blocked one.
 */
#include "seams/app_folder.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "fake/known_folders_fake.h"
#include "platform/known_folders.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using testing::test_root;

// The folders of the test's own HOME and XDG_CONFIG_HOME.
class AppFolder : public ::testing::Test {
 protected:
  // Must stay declared before `folders`, which is bound to the object this pointer owns; members
  // are initialised in declaration order.
  std::shared_ptr<const platform::KnownFolders> system_folders = platform::make_system_known_folders();
  const platform::KnownFolders& folders = *system_folders;
};

TEST_F(AppFolder, AppFolderFromRoamingDataElseTemp) {
  EXPECT_EQ(default_app_data_dir(folders), testing::test_config_home() / "quillmoth-ai");
  platform::FakeKnownFolders fake;
  // Only the temporary folder is set, which drives the fallback.
  fake.tmp = test_root() / "tmp";
  EXPECT_EQ(default_app_data_dir(fake), test_root() / "tmp" / "quillmoth-ai");
  EXPECT_EQ(installed_bridge_path(fake), test_root() / "tmp" / "quillmoth-ai" / "bin" / "quillmoth-bridge");
}

TEST_F(AppFolder, EnsureAppDirectoriesMakesBinThenCacheFolders) {
  // The application folder doubles as the cache directory, so "inbox" appears beside "bin".
  ASSERT_TRUE(ensure_app_directories(folders, default_app_data_dir(folders)));
  fs::path app = default_app_data_dir(folders);
  EXPECT_TRUE(fs::is_directory(app / "bin"));
  EXPECT_TRUE(fs::is_directory(app / "inbox"));

  // "bin" failing stops before the cache folders.
  platform::FakeKnownFolders fake;
  // A regular file takes the application folder's place, so "bin" cannot be created under it.
  fake.roaming = test_root() / "blocked";
  testing::write_file(test_root() / "blocked" / "quillmoth-ai", "not a folder");
  EXPECT_FALSE(ensure_app_directories(fake, default_app_data_dir(fake)));
}

TEST_F(AppFolder, FindsTheBridgeOfThisBuild) {
  auto found = find_bridge_executable(folders);
  ASSERT_TRUE(found);
  fs::path built = testing::built_program("QUILLMOTH_BRIDGE_BIN");
  // With no built path to compare, finding some bridge is enough.
  if (!built.empty()) {
    EXPECT_TRUE(same_directory(found->parent_path(), built.parent_path())) << *found;
  }
}

}  // namespace
}  // namespace quillmoth
