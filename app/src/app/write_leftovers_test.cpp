#include "app/write_leftovers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fake/known_folders_fake.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;

// A first hook install killed mid-write leaves a full copy of ~/.gemini/settings.json
// (MCP tokens and all) under the atomic write's temporary name, in a folder nothing
// writes again: the start removes it there and in every other folder the app writes,
// and nothing that is not its own.
TEST(WriteLeftovers, TheStartRemovesOldTemporaryFilesInEveryFolderItWrites) {
  const fs::path root = testing::test_root();
  platform::FakeKnownFolders folders;
  folders.home = root / "home";
  folders.roaming = root / "home" / ".config";
  const auto dirs = app_written_folders(folders, root / "settings", root / "data", root / "cache");
  for (const fs::path& expected : {root / "home", root / "home" / ".gemini", root / "home" / ".codex",
                                   root / "home" / ".claude", root / "home" / ".cursor", root / "cache",
                                   root / "home" / ".config" / "autostart"}) {
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), expected), dirs.end()) << expected;
  }
  EXPECT_EQ(std::adjacent_find(dirs.begin(), dirs.end()), dirs.end());  // each once

  const std::string uuid = "0a1b2c3d-1111-2222-3333-444455556666";
  const fs::path gemini = root / "home" / ".gemini";
  const fs::path left = gemini / (".settings.json.quillmoth-" + uuid + ".tmp");
  const fs::path cached = root / "cache" / (".tasks.json.quillmoth-" + uuid + ".tmp");
  const fs::path users = gemini / ".settings.json.tmp";  // not the app's pattern
  for (const fs::path& p : {left, cached, users, gemini / "settings.json"}) testing::write_file(p, "{}");
  EXPECT_EQ(remove_stale_temp_files_in(dirs, std::chrono::system_clock::now() + std::chrono::minutes(1)), 2);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(cached));
  EXPECT_TRUE(fs::exists(users));
  EXPECT_TRUE(fs::exists(gemini / "settings.json"));
}

}  // namespace
}  // namespace quillmoth
