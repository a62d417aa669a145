#include "base/util/atomic_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::test_root;

TEST(AtomicFile, ReplacesContentKeepsModeAndLeavesNoTemp) {
  fs::path target = test_root() / "a" / "b" / "file.json";
  ASSERT_TRUE(write_file_atomically(target, "first"));
  ::chmod(target.c_str(), 0600);
  ASSERT_TRUE(write_file_atomically(target, "second"));
  EXPECT_EQ(read_file(target), "second");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for (auto& e : fs::directory_iterator(target.parent_path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(AtomicFile, FailureKeepsOldFile) {
  fs::path dir = test_root() / "ro";
  fs::create_directories(dir);
  fs::path target = dir / "x.txt";
  ASSERT_TRUE(write_file_atomically(target, "keep"));
  // A temp name that points into a missing folder cannot be created.
  AtomicWriteOptions opt;
  opt.temp_name = "missing/t.tmp";
  auto r = write_file_atomically(target, "lost", opt);
  EXPECT_FALSE(r);
  EXPECT_EQ(r.error(), Error::from_errno(ENOENT));  // the system's words and kind, kept
  EXPECT_EQ(read_file(target), "keep");
}

// Dotfile managers keep the real file elsewhere and a link in its place: the write goes
// to the file at the end of the links, and every link stays a link.
TEST(AtomicFile, StagedFailuresSayWhereTheyStopped) {
  fs::path dir = test_root() / "d";
  fs::create_directories(dir / "target.json");  // a folder where the file should go
  auto r = write_file_atomically_staged(dir / "target.json", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, AtomicWriteStage::replace);
  EXPECT_TRUE(r.error().target_existed);
  EXPECT_NE(r.error().error_number, 0);
  testing::write_file(test_root() / "plain", "x");
  r = write_file_atomically_staged(test_root() / "plain" / "f", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().stage, AtomicWriteStage::prepare);
  EXPECT_EQ(r.error().error, Error::from_errno(r.error().error_number));
  EXPECT_EQ(r.error().error.kind(), ErrorKind::not_found);  // a file where a folder should be
  AtomicWriteOptions fresh;
  fresh.new_file_mode = fs::perms::owner_read | fs::perms::owner_write;
  ASSERT_TRUE(write_file_atomically_staged(dir / "new.json", "y", fresh));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "new.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(AtomicFile, WritesThroughSymbolicLinks) {
  const fs::path real = test_root() / "dotfiles" / "settings.json";
  const fs::path home = test_root() / "home";
  ASSERT_TRUE(write_file_atomically(real, "old"));
  ::chmod(real.c_str(), 0640);
  fs::create_directories(home);
  fs::create_symlink("../dotfiles/settings.json", home / "middle.json");  // relative
  fs::create_symlink(home / "middle.json", home / "settings.json");        // a chain of two

  ASSERT_TRUE(write_file_atomically(home / "settings.json", "new"));
  EXPECT_TRUE(fs::is_symlink(home / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(home / "middle.json"));
  EXPECT_EQ(read_file(real), "new");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The temporary file lived beside the target, and nothing is left of it.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(real.parent_path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"settings.json"});

  // A link to a file not there yet creates the file it names.
  fs::create_symlink(test_root() / "dotfiles" / "later.json", home / "later.json");
  ASSERT_TRUE(write_file_atomically(home / "later.json", "made"));
  EXPECT_TRUE(fs::is_symlink(home / "later.json"));
  EXPECT_EQ(read_file(test_root() / "dotfiles" / "later.json"), "made");

  // A loop of links is refused and writes nothing.
  fs::create_symlink(home / "loop-b", home / "loop-a");
  fs::create_symlink(home / "loop-a", home / "loop-b");
  EXPECT_EQ(write_file_atomically(home / "loop-a", "x").error(), "Too many levels of symbolic links");
  EXPECT_TRUE(fs::is_symlink(home / "loop-a"));
}

TEST(AtomicFile, ReadReportsMissingFile) {
  auto r = read_whole_file(test_root() / "nope");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace quillmoth
