/*
 * Checks the candidate order of the bridge lookup, the choice of the first real file, the
 * same-folder test and both systems' path rules. The rule tables are passed in explicitly, so the
 * Windows cases run on a Linux build too. Tests that need real folders make them under
 * test_root().
 */
#include "base/paths.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using testing::test_root;

class PathsTest : public ::testing::Test {};

TEST_F(PathsTest, BridgeCandidatesInSearchOrder) {
  BridgeSearch s;
  s.program = fs::path("/opt/qm/quillmoth_ai");
  s.build_dir = fs::path("/build/bridge");
  s.installed = "/home/u/.config/quillmoth-ai/bin/quillmoth-bridge";
  // The empty entry between the two colons must be dropped, not turned into a candidate.
  s.path_variable = "/usr/bin::/bin";
  std::vector<fs::path> expected = {"/opt/qm/quillmoth-bridge", "/build/bridge/quillmoth-bridge",
                                    "/home/u/.config/quillmoth-ai/bin/quillmoth-bridge",
                                    "/usr/bin/quillmoth-bridge", "/bin/quillmoth-bridge"};
  EXPECT_EQ(bridge_candidates(s, linux_path_rules()), expected);

  s.program.reset();
  s.path_variable.reset();
  // Without the program and PATH, the build folder and the installed copy remain: two.
  EXPECT_EQ(bridge_candidates(s, linux_path_rules()).size(), 2u);

  BridgeSearch w;
  w.installed = "C:\\q\\bin\\quillmoth-bridge.exe";
  // The quoted entry contains the list separator. Split there, it would give five candidates with
  // the installed copy, not the four expected below.
  w.path_variable = R"(C:\a;"C:\with;semi";C:\b)";
  auto win = bridge_candidates(w, windows_path_rules());
  ASSERT_EQ(win.size(), 4u);
  // The "/" before the file name is what std::filesystem inserts on Linux; the Windows rules do
  // not change how paths are joined.
  EXPECT_EQ(win[2].string(), "C:\\with;semi/quillmoth-bridge.exe");
}

TEST_F(PathsTest, FirstExistingFileSkipsFoldersAndPrefersEarlierCandidates) {
  fs::path beside = test_root() / "prog" / "quillmoth-bridge";
  fs::path installed = test_root() / "bin" / "quillmoth-bridge";
  fs::create_directories(beside);  // a folder of that name does not count
  testing::write_file(installed, "bin");
  EXPECT_EQ(first_existing_file({beside, installed}), installed);
  // The empty folder makes way for a file at the same path, and the earlier candidate now wins.
  fs::remove(beside);
  testing::write_file(beside, "bin");
  EXPECT_EQ(first_existing_file({beside, installed}), beside);
  EXPECT_EQ(first_existing_file({test_root() / "none"}), std::nullopt);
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
  // A separately built program must agree with the setting this test was compiled under.
  EXPECT_EQ(testing::carries_build_bridge_dir(testing::built_program("QUILLMOTH_TALLYFIX_BIN")), development);
}

TEST_F(PathsTest, SameDirectory) {
  fs::path real = test_root() / "Cache";
  fs::create_directories(real);
  // The link and the folder differ as text but share one canonical form.
  fs::create_directory_symlink(real, test_root() / "link");
  EXPECT_TRUE(same_directory(real, test_root() / "link"));
  EXPECT_TRUE(same_directory(real, real.string() + "/"));
  // On a case-sensitive file system "cache" does not exist, so the components decide.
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
  // On Windows "\data" lacks a drive and "C:data" starts from the drive's current folder, so
  // neither is absolute.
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
