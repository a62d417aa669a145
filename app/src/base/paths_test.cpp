#include "base/paths.h"

#include <gtest/gtest.h>

#include "platform/fake/known_folders_fake.h"
#include "platform/known_folders.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using testing::test_root;

// The folders of the test's own HOME and XDG_CONFIG_HOME.
class PathsTest : public ::testing::Test {
 protected:
  std::shared_ptr<const platform::KnownFolders> system_folders = platform::make_system_known_folders();
  const platform::KnownFolders& folders = *system_folders;
};

TEST_F(PathsTest, AppFolderFromRoamingDataElseTemp) {
  EXPECT_EQ(default_app_data_dir(folders), testing::test_config_home() / "quillmoth-ai");
  platform::FakeKnownFolders fake;
  fake.tmp = test_root() / "tmp";
  EXPECT_EQ(default_app_data_dir(fake), test_root() / "tmp" / "quillmoth-ai");
  EXPECT_EQ(installed_bridge_path(fake), test_root() / "tmp" / "quillmoth-ai" / "bin" / "quillmoth-bridge");
}

TEST_F(PathsTest, ResolveCacheDirSetting) {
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

TEST_F(PathsTest, ApplyCacheDirCreatesSubfolders) {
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
  EXPECT_TRUE(open.error().starts_with("缓存目录不安全：上级文件夹 ")) << open.error();
  EXPECT_FALSE(fs::exists(test_root() / "open" / "mine" / "inbox"));

  auto refused = apply_cache_dir_setting(folders, "relative");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "缓存目录必须使用绝对路径。");
}

TEST_F(PathsTest, EnsureAppDirectoriesMakesBinThenCacheFolders) {
  ASSERT_TRUE(ensure_app_directories(folders, default_app_data_dir(folders)));
  fs::path app = default_app_data_dir(folders);
  EXPECT_TRUE(fs::is_directory(app / "bin"));
  EXPECT_TRUE(fs::is_directory(app / "inbox"));

  // "bin" failing stops before the cache folders.
  platform::FakeKnownFolders fake;
  fake.roaming = test_root() / "blocked";
  testing::write_file(test_root() / "blocked" / "quillmoth-ai", "not a folder");
  EXPECT_FALSE(ensure_app_directories(fake, default_app_data_dir(fake)));
}

TEST_F(PathsTest, BridgeCandidatesInSearchOrder) {
  BridgeSearch s;
  s.program = fs::path("/opt/qm/quillmoth_ai");
  s.build_dir = fs::path("/build/bridge");
  s.installed = "/home/u/.config/quillmoth-ai/bin/quillmoth-bridge";
  s.path_variable = "/usr/bin::/bin";
  std::vector<fs::path> expected = {"/opt/qm/quillmoth-bridge", "/build/bridge/quillmoth-bridge",
                                    "/home/u/.config/quillmoth-ai/bin/quillmoth-bridge",
                                    "/usr/bin/quillmoth-bridge", "/bin/quillmoth-bridge"};
  EXPECT_EQ(bridge_candidates(s, linux_path_rules()), expected);

  s.program.reset();
  s.path_variable.reset();
  EXPECT_EQ(bridge_candidates(s, linux_path_rules()).size(), 2u);

  BridgeSearch w;
  w.installed = "C:\\q\\bin\\quillmoth-bridge.exe";
  w.path_variable = R"(C:\a;"C:\with;semi";C:\b)";
  auto win = bridge_candidates(w, windows_path_rules());
  ASSERT_EQ(win.size(), 4u);
  EXPECT_EQ(win[2].string(), "C:\\with;semi/quillmoth-bridge.exe");
}

TEST_F(PathsTest, FirstExistingFileSkipsFoldersAndPrefersEarlierCandidates) {
  fs::path beside = test_root() / "prog" / "quillmoth-bridge";
  fs::path installed = test_root() / "bin" / "quillmoth-bridge";
  fs::create_directories(beside);  // a folder of that name does not count
  testing::write_file(installed, "bin");
  EXPECT_EQ(first_existing_file({beside, installed}), installed);
  fs::remove(beside);
  testing::write_file(beside, "bin");
  EXPECT_EQ(first_existing_file({beside, installed}), beside);
  EXPECT_EQ(first_existing_file({test_root() / "none"}), std::nullopt);
}

TEST_F(PathsTest, FindsTheBridgeOfThisBuild) {
  auto found = find_bridge_executable(folders);
  ASSERT_TRUE(found);
  fs::path built = testing::built_program("QUILLMOTH_BRIDGE_BIN");
  if (!built.empty()) {
    EXPECT_TRUE(same_directory(found->parent_path(), built.parent_path())) << *found;
  }
}

// The build folder is a place to look for the bridge in development builds only; a
// release build's programs do not carry the path at all.
TEST_F(PathsTest, OnlyADevelopmentBuildCarriesItsBuildFolder) {
#ifdef QUILLMOTH_DEV_BRIDGE_CANDIDATE
  const bool development = true;
  EXPECT_EQ(development_bridge_dir(), fs::path(QUILLMOTH_BUILD_BRIDGE_DIR));
#else
  const bool development = false;
  EXPECT_EQ(development_bridge_dir(), std::nullopt);
#endif
  EXPECT_EQ(testing::carries_build_bridge_dir(testing::built_program("QUILLMOTH_TALLYFIX_BIN")), development);
}

TEST_F(PathsTest, SameDirectory) {
  fs::path real = test_root() / "Cache";
  fs::create_directories(real);
  fs::create_directory_symlink(real, test_root() / "link");
  EXPECT_TRUE(same_directory(real, test_root() / "link"));
  EXPECT_TRUE(same_directory(real, real.string() + "/"));
  EXPECT_FALSE(same_directory(real, test_root() / "cache"));  // case counts
  // Folders that do not exist: compared by components.
  EXPECT_TRUE(same_directory("/no/such//dir/", "/no/such/dir"));
  EXPECT_FALSE(same_directory("/no/such/Dir", "/no/such/dir"));
  EXPECT_FALSE(same_directory("/no/such\\dir", "/no/such/dir"));  // "\" is no separator here
}

TEST(PathRules, AbsolutePathsAndComponentsByPlatform) {
  struct Case {
    const char* path;
    bool linux_abs, windows_abs;
  };
  for (const Case& c : {Case{"/data", true, false}, Case{"C:\\data", false, true}, Case{"c:/data", false, true},
                        Case{"\\\\server\\share", false, true}, Case{"\\data", false, false},
                        Case{"C:data", false, false}, Case{"data", false, false}, Case{"", false, false}}) {
    EXPECT_EQ(linux_path_rules().is_absolute(c.path), c.linux_abs) << c.path;
    EXPECT_EQ(windows_path_rules().is_absolute(c.path), c.windows_abs) << c.path;
  }
  EXPECT_EQ(path_components("D:\\cache\\", windows_path_rules()), path_components("D:/cache", windows_path_rules()));
  EXPECT_NE(path_components("D:\\Cache", windows_path_rules()), path_components("D:\\cache", windows_path_rules()));
  EXPECT_EQ(split_path_list("/a:/b::/c", linux_path_rules()), (std::vector<std::string>{"/a", "/b", "/c"}));
}

}  // namespace
}  // namespace quillmoth
