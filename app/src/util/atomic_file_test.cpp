/*
 * Checks atomic writing and whole-file reading against real files under the test root:
 * replacement, a failing write and a missing file.
 */
#include "util/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::test_root;

// The first write also creates the folders a/b. The mode is set to 0600 between the writes, so the
// second must carry it over, and a count of one entry shows that no temporary file stayed behind.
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
  // The target's folder exists, but "missing" inside it does not, so the write fails before any
  // rename.
  opt.temp_name = "missing/t.tmp";
  auto r = write_file_atomically(target, "lost", opt);
  EXPECT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read_file(target), "keep");
}

TEST(AtomicFile, ReadReportsMissingFile) {
  auto r = read_whole_file(test_root() / "nope");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
}  // namespace quillmoth
