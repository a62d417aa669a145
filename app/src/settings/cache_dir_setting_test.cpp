#include "settings/cache_dir_setting.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/known_folders.h"
#include "seams/app_folder.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using testing::test_root;

// The folders of the test's own HOME and XDG_CONFIG_HOME.
class CacheDirSetting : public ::testing::Test {
 protected:
  std::shared_ptr<const platform::KnownFolders> system_folders = platform::make_system_known_folders();
  const platform::KnownFolders& folders = *system_folders;
};

TEST_F(CacheDirSetting, ResolveCacheDirSetting) {
  struct Case {
    std::optional<std::string> setting;
    std::optional<fs::path> folder;  // none: refused
  };
  const fs::path app = default_app_data_dir(folders);
  const Case cases[] = {
      {std::nullopt, app},
      {"", app},
      {" \t ", app},
      {"  /data/cache  ", fs::path("/data/cache")},
      {"cache", std::nullopt},
      {"./cache", std::nullopt},
      {"D:\\cache", std::nullopt},
      {"~/cache", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolve_cache_dir_setting(folders, c.setting);
    if (!c.folder) {
      ASSERT_FALSE(r) << c.setting.value_or("none");
      EXPECT_EQ(r.error(), "缓存目录必须使用绝对路径。");
    } else {
      ASSERT_TRUE(r) << c.setting.value_or("none");
      EXPECT_EQ(*r, *c.folder);
    }
  }
  EXPECT_FALSE(fs::exists(app));  // resolving creates nothing
}

TEST_F(CacheDirSetting, ApplyCacheDirCreatesSubfolders) {
  fs::path dir = test_root() / "cache";
  auto applied = apply_cache_dir_setting(folders, " " + dir.string() + " ");
  ASSERT_TRUE(applied) << applied.error();
  EXPECT_EQ(*applied, dir);
  for (const char* sub : {"inbox", "inbox-failed", "logs"}) EXPECT_TRUE(fs::is_directory(dir / sub)) << sub;
  EXPECT_TRUE(ensure_cache_subdirs(dir));  // twice is fine

  // A folder that cannot be made (its parent is a file) is refused by the cache-directory
  // rule, in the app's language, before anything is tried.
  testing::write_file(test_root() / "plain-file", "x");
  auto failed = apply_cache_dir_setting(folders, (test_root() / "plain-file" / "cache").string());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "缓存目录不可用：该路径不是一个文件夹。请选择一个文件夹。");
  // So is one the rule does not trust: the user's own, inside a folder others may write.
  fs::create_directories(test_root() / "open" / "mine");
  fs::permissions(test_root() / "open", fs::perms::all);
  auto open = apply_cache_dir_setting(folders, (test_root() / "open" / "mine").string());
  ASSERT_FALSE(open);
  EXPECT_TRUE(open.error().text().starts_with("缓存目录不安全：上级文件夹 ")) << open.error();
  EXPECT_FALSE(fs::exists(test_root() / "open" / "mine" / "inbox"));

  auto refused = apply_cache_dir_setting(folders, "relative");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "缓存目录必须使用绝对路径。");
}

}  // namespace
}  // namespace quillmoth
