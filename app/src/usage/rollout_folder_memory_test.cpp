#include "usage/rollout_folder_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>

#include "test_env.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;
using quillmoth::testing::test_root;
using quillmoth::testing::write_file;

class FolderMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(day / "rollout-a.jsonl", "a\n");
    write_file(day / "rollout-b.jsonl", "b\n");
    write_file(day / "rollout-z.jsonl.zst", "z");
    write_file(day / "notes.txt", "not a rollout\n");
    write_file(day / "rollout-old.jsonl", "old\n");
    fs::last_write_time(day / "rollout-old.jsonl", fs::file_time_type::clock::now() - std::chrono::hours(24 * 63));
    write_file(root / "elsewhere" / "rollout-target.jsonl", "t\n");
    fs::create_symlink(root / "elsewhere" / "rollout-target.jsonl", day / "rollout-link.jsonl");
  }
  // The names the walk passed on, and what it returned.
  std::pair<std::set<std::string>, bool> walk(bool in_full) {
    std::vector<FoundRollout> found;
    const auto now = std::chrono::system_clock::now();
    const bool recent = in_full ? memory.walk_in_full(root, found, now) : memory.walk_changed(root, found, now);
    std::set<std::string> names;
    for (const FoundRollout& f : found) {
      names.insert(fs::path(f.path).filename().string());
      struct stat st{};
      EXPECT_EQ(::stat(f.path.c_str(), &st), 0) << f.path;
      EXPECT_EQ(f.stamp.size, static_cast<std::uint64_t>(st.st_size)) << f.path;
      EXPECT_EQ(f.stamp.inode, static_cast<std::uint64_t>(st.st_ino)) << f.path;
    }
    EXPECT_EQ(names.size(), found.size());
    return {names, recent};
  }
  static std::int64_t folder_mtime(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec;
  }
  fs::path root = test_root() / "sessions";
  fs::path day = root / "2026" / "11" / "23";
  RolloutFolderMemory memory;
};

// Without notices to go by, every walk looks at every file and passes on the recent ones
// that changed since its last look, also where the folder itself did not change (a
// resumed session appends to an old rollout).
TEST_F(FolderMemory, AFullWalkPassesOnWhatChangedSinceItsLastLook) {
  EXPECT_EQ(walk(true), std::pair(std::set<std::string>{"rollout-a.jsonl", "rollout-b.jsonl", "rollout-z.jsonl.zst",
                                                        "rollout-link.jsonl", "rollout-target.jsonl"},
                                  true));
  struct Step {
    const char* what;
    std::function<void()> change;
    std::set<std::string> passed_on;
  };
  const Step steps[] = {
      {"nothing", [] {}, {}},
      {"an append", [&] { write_file(day / "rollout-a.jsonl", "a\na2\n"); }, {"rollout-a.jsonl"}},
      {"the same length and time, another file",
       [&] {
         const auto at = fs::last_write_time(day / "rollout-b.jsonl");
         write_file(day / "b.tmp", "B\n");
         fs::last_write_time(day / "b.tmp", at);
         fs::rename(day / "b.tmp", day / "rollout-b.jsonl");
       },
       {"rollout-b.jsonl"}},
      {"an old session resumed", [&] { write_file(day / "rollout-old.jsonl", "old\nmore\n"); }, {"rollout-old.jsonl"}},
      {"the file behind a link", [&] { write_file(root / "elsewhere" / "rollout-target.jsonl", "t\nt2\n"); },
       {"rollout-link.jsonl", "rollout-target.jsonl"}},
      {"a new file and a new folder",
       [&] {
         write_file(day / "rollout-c.jsonl", "c\n");
         write_file(root / "2026" / "11" / "24" / "rollout-d.jsonl", "d\n");
         write_file(day / "other.jsonl", "x\n");
       },
       {"rollout-c.jsonl", "rollout-d.jsonl"}},
      {"a folder gone and back",
       [&] {
         fs::rename(root / "2026" / "11" / "24", test_root() / "gone");
         EXPECT_EQ(walk(true).first, std::set<std::string>{});
         fs::rename(test_root() / "gone", root / "2026" / "11" / "24");
       },
       {"rollout-d.jsonl"}},
  };
  for (const Step& step : steps) {
    const std::int64_t before = folder_mtime(day);
    step.change();
    if (std::string_view(step.what) == "an append") ASSERT_EQ(folder_mtime(day), before);  // the point of the step
    EXPECT_EQ(walk(true), std::pair(step.passed_on, true)) << step.what;
  }
}

// With the notices trusted, an unchanged folder is not listed and a known file not looked
// at again; a new file is found all the same, and a history of old files only says so.
TEST_F(FolderMemory, AWalkOfChangedFoldersFindsNewFilesAndLeavesAppendsToTheNotices) {
  (void)walk(true);
  write_file(day / "rollout-a.jsonl", "a\na2\n");
  EXPECT_EQ(walk(false), std::pair(std::set<std::string>{}, true));
  write_file(day / "rollout-c.jsonl", "c\n");
  EXPECT_EQ(walk(false), std::pair(std::set<std::string>{"rollout-c.jsonl"}, true));
  // The full walk then still passes on the append the notice would have told of.
  EXPECT_EQ(walk(true), std::pair(std::set<std::string>{"rollout-a.jsonl"}, true));

  fs::remove_all(root);
  write_file(day / "rollout-old.jsonl", "old\n");
  fs::last_write_time(day / "rollout-old.jsonl", fs::file_time_type::clock::now() - std::chrono::hours(24 * 63));
  EXPECT_EQ(walk(false), std::pair(std::set<std::string>{}, false));
  EXPECT_EQ(walk(true), std::pair(std::set<std::string>{}, false));
}

}  // namespace
}  // namespace quillmoth
