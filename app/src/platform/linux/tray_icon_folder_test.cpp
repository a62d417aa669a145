#include "platform/linux/tray_icon_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_env.h"

namespace quillmoth::platform {
namespace {
namespace fs = std::filesystem;

// A folder stays while its process holds it, and goes at the next start once no one
// does (its process was killed); a folder without the lock goes only once it is old, and
// another user's folder or a link of the name is never touched.
TEST(TrayIconFolder, StaleFoldersOfThisUserAreClearedAndHeldOnesKept) {
  const fs::path temp = testing::test_root() / "tmp";
  fs::create_directories(temp);
  auto held = make_tray_icon_folder(temp);
  ASSERT_TRUE(held) << held.error();
  EXPECT_EQ(fs::status(held->path).permissions(), fs::perms::owner_all);
  auto dropped = make_tray_icon_folder(temp);
  ASSERT_TRUE(dropped) << dropped.error();
  const fs::path dropped_path = dropped->path;
  dropped->lock.reset();  // as when its process ends without removing it

  const fs::path fresh = temp / "quillmoth-ai-tray-fresh1";
  const fs::path old = temp / "quillmoth-ai-tray-old123";
  fs::create_directories(fresh);
  fs::create_directories(old);
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const fs::path link = temp / "quillmoth-ai-tray-link12";
  fs::create_directory_symlink(old, link);
  const fs::path foreign = temp / "quillmoth-ai-tray-other1";
  fs::create_directories(foreign);
  fs::last_write_time(foreign, fs::file_time_type::clock::now() - std::chrono::hours(1));
  const bool root = ::geteuid() == 0;
  if (root) ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);

  EXPECT_EQ(clear_stale_tray_icon_folders(temp), root ? 2 : 3);
  EXPECT_TRUE(fs::exists(held->path));
  EXPECT_FALSE(fs::exists(dropped_path));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::exists(foreign), root);

  // A new folder clears the left-over ones first.
  held->lock.reset();
  auto next = make_tray_icon_folder(temp);
  ASSERT_TRUE(next);
  EXPECT_FALSE(fs::exists(held->path));
}

}  // namespace
}  // namespace quillmoth::platform
