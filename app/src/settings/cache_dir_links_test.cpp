// The cache directory through a link that is swapped all the while: the start's routine
// and tallyfix carry on with the folder that was judged, never where the link points a
// moment later, and open no store file that someone else left in the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "link_swapper.h"
#include "platform/known_folders.h"
#include "requirements.h"
#include "seams/app_folder.h"
#include "settings/cache_dir_setting.h"
#include "settings/settings_cache_dir_cases.h"
#include "store/task_store.h"
#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using testing::test_root;

constexpr uid_t kNobody = 65534;

// A folder that, for the rule, someone else can change: given to nobody when the tests
// run as root (CI), else open to all. `mode` is kept either way.
fs::path others_folder(const fs::path& dir, fs::perms mode) {
  fs::create_directories(dir);
  if (::geteuid() == 0) EXPECT_EQ(::chown(dir.c_str(), kNobody, kNobody), 0);
  else mode = fs::perms::all;
  fs::permissions(dir, mode);
  return dir;
}

fs::path own_folder(const fs::path& dir) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all);
  return dir;
}

// Nothing of the cache directory's was made in `dir`.
void expect_untouched(const fs::path& dir) {
  for (const char* name : {"tasks.sqlite", "tasks.sqlite-wal", "tasks.sqlite-shm", "inbox", "logs"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / name))) << (dir / name);
  }
}

class CacheDirLinks : public ::testing::Test {
 protected:
  std::shared_ptr<const platform::KnownFolders> folders = platform::make_system_known_folders();
};

TEST_F(CacheDirLinks, TheStartCarriesOnWithTheFolderItJudged) {
  const fs::path own = own_folder(test_root() / "own");
  const fs::path theirs = others_folder(test_root() / "theirs", fs::perms::all);
  const fs::path link = test_root() / "cache";
  int taken = 0, refused = 0;
  {
    testing::LinkSwapper swapper(link, own, theirs);
    for (int i = 0; i < 200; ++i) {
      auto dir = apply_cache_dir_setting(*folders, link.string());
      if (!dir) {
        ++refused;
        EXPECT_TRUE(dir.error().text().starts_with("缓存目录不安全")) << dir.error();
        continue;
      }
      ++taken;
      ASSERT_EQ(*dir, fs::canonical(own));
      // The store and its "-wal"/"-shm" are made beside the path it is opened by.
      if (taken <= 20) ASSERT_TRUE(open_task_store(*dir / "tasks.sqlite"));
    }
    EXPECT_GT(swapper.swaps(), 0);
  }
  EXPECT_GT(taken, 0);
  EXPECT_EQ(taken + refused, 200);
  expect_untouched(theirs);
  EXPECT_TRUE(fs::exists(own / "tasks.sqlite"));

  // Held in a folder someone else can change, a link is refused whatever it points at.
  const fs::path drop = others_folder(test_root() / "drop", fs::perms::all | fs::perms::sticky_bit);
  const fs::path fresh = own_folder(test_root() / "fresh");
  testing::LinkSwapper swapper(drop / "cache", fresh, theirs);
  for (int i = 0; i < 50; ++i) EXPECT_FALSE(apply_cache_dir_setting(*folders, (drop / "cache").string()));
  expect_untouched(fresh);
  expect_untouched(theirs);
}

// A store file, "-wal" or "-shm" that is there but not a sound file of the user's is left
// alone, in a folder the rule trusts.
TEST_F(CacheDirLinks, StoreFilesLeftInTheFolderAreNotOpened) {
  const fs::path theirs = others_folder(test_root() / "theirs", fs::perms::all);
  testing::write_file(theirs / "planted.sqlite", "");
  struct Case {
    const char* name;
    std::function<void(const fs::path& store)> plant;
    bool root_only;
  } cases[] = {
      {"store is a link", [&](const fs::path& s) { fs::create_symlink(theirs / "planted.sqlite", s); }, false},
      {"log is a link", [&](const fs::path& s) { fs::create_symlink(theirs / "planted.sqlite", s.string() + "-wal"); }, false},
      {"index is a link", [&](const fs::path& s) { fs::create_symlink(theirs / "planted.sqlite", s.string() + "-shm"); }, false},
      {"store writable by all",
       [](const fs::path& s) {
         testing::write_file(s, "");
         fs::permissions(s, fs::perms::all);
       },
       false},
      {"store is another user's",
       [](const fs::path& s) {
         testing::write_file(s, "");
         ASSERT_EQ(::chown(s.c_str(), kNobody, kNobody), 0);
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    if (c.root_only && ::geteuid() != 0) continue;
    const fs::path dir = own_folder(test_root() / ("c" + std::to_string(n++)));
    c.plant(dir / "tasks.sqlite");
    auto store = open_task_store(dir / "tasks.sqlite");
    ASSERT_FALSE(store) << c.name;
    EXPECT_TRUE(store.error().text().starts_with("缓存文件不安全：")) << c.name << ": " << store.error();
  }
  EXPECT_EQ(fs::file_size(theirs / "planted.sqlite"), 0u);
  EXPECT_TRUE(open_task_store(own_folder(test_root() / "sound") / "tasks.sqlite"));
}

struct TallyfixRun {
  int status;
  std::string err;
};

TallyfixRun run_tallyfix() {
  const fs::path bin = testing::built_program("QUILLMOTH_TALLYFIX_BIN");
  const fs::path err = test_root() / "tallyfix-err.txt";
  const std::string cmd = "env HOME='" + testing::test_home().string() + "' XDG_CONFIG_HOME='" +
                          testing::test_config_home().string() + "' CODEX_HOME='" + (test_root() / "codex").string() +
                          "' TZ=UTC '" + bin.string() + "' --antigravity-only >/dev/null 2>'" + err.string() + "'";
  const int rc = std::system(cmd.c_str());
  return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, testing::read_file(err)};
}

TEST_F(CacheDirLinks, TallyfixOpensTheStoreOfTheFolderItJudged) {
  QM_SKIP_UNLESS_AVAILABLE(ctest_environment, !testing::built_program("QUILLMOTH_TALLYFIX_BIN").empty());
  const fs::path own = own_folder(test_root() / "own");
  const fs::path theirs = others_folder(test_root() / "theirs", fs::perms::all);
  const fs::path link = test_root() / "cache";
  testing::write_file(default_app_data_dir(*folders) / "settings.json",
                      settings_cases::settings_file(",\"cacheDirectory\":\"" + link.string() + "\""));
  {
    testing::LinkSwapper swapper(link, own, theirs);
    for (int i = 0; i < 8; ++i) {
      TallyfixRun r = run_tallyfix();
      EXPECT_TRUE(r.status == 0 || r.err.find("缓存目录不安全") != std::string::npos) << r.err;
    }
  }
  expect_untouched(theirs);

  // Another user's store in the user's own folder: not written, the one line says why.
  if (::geteuid() != 0) return;
  fs::remove(link);
  fs::create_directory_symlink(own, link);
  fs::remove(own / "tasks.sqlite");
  testing::write_file(own / "tasks.sqlite", "");
  ASSERT_EQ(::chown((own / "tasks.sqlite").c_str(), kNobody, kNobody), 0);
  TallyfixRun r = run_tallyfix();
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("缓存文件不安全："), std::string::npos) << r.err;
  EXPECT_EQ(fs::file_size(own / "tasks.sqlite"), 0u);
}

}  // namespace
}  // namespace quillmoth
