#include "base/util/directory_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>

#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using R = DirectoryRead;

std::vector<std::string> names(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path.filename().string() + (e.is_directory ? "/" : ""));
  return out;
}

TEST(DirectoryListing, ReadErrorsSkipOneEntryAndTheListingGoesOn) {
  const fs::path folder = "/f";
  std::deque<R> steps = {{R::Kind::entry, ".", DT_DIR},      {R::Kind::entry, "a.json", DT_REG},
                         {R::Kind::error, {}, DT_UNKNOWN},   {R::Kind::entry, "sub", DT_DIR},
                         {R::Kind::error, {}, DT_UNKNOWN},   {R::Kind::error, {}, DT_UNKNOWN},
                         {R::Kind::entry, "b.json", DT_REG}, {R::Kind::entry, "..", DT_DIR},
                         {R::Kind::end, {}, DT_UNKNOWN}};
  auto read = [&] {
    R r = steps.front();
    steps.pop_front();
    return r;
  };
  EXPECT_EQ(names(collect_directory_entries(folder, read)), (std::vector<std::string>{"a.json", "sub/", "b.json"}));
}

TEST(DirectoryListing, AFolderThatKeepsFailingEndsTheListing) {
  std::size_t calls = 0;
  auto entries = collect_directory_entries("/f", [&] {
    ++calls;
    return calls == 1 ? R{R::Kind::entry, "first", DT_REG} : R{R::Kind::error, {}, DT_UNKNOWN};
  });
  EXPECT_EQ(names(entries), std::vector<std::string>{"first"});
  EXPECT_EQ(calls, 1 + kMaxDirectoryReadErrorsInARow);
}

TEST(DirectoryListing, RealFolderWithLinksAndAMissingFolder) {
  const fs::path root = quillmoth::testing::test_root() / "list";
  quillmoth::testing::write_file(root / "file.txt", "x");
  fs::create_directories(root / "dir");
  fs::create_directory_symlink(root / "dir", root / "link-to-dir");
  fs::create_symlink(root / "gone", root / "dangling");
  fs::create_symlink(root / "file.txt", root / "link-to-file");
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  auto listed = list_directory(root);
  ASSERT_TRUE(listed) << listed.error();
  auto got = names(*listed);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"dangling", "dir/", "fifo", "file.txt", "link-to-dir/", "link-to-file"}));
  std::vector<std::string> regular;
  for (const auto& e : *listed) {
    if (e.is_regular_file) regular.push_back(e.path.filename().string());
  }
  std::sort(regular.begin(), regular.end());
  EXPECT_EQ(regular, (std::vector<std::string>{"file.txt", "link-to-file"}));
  EXPECT_EQ(list_directory(root / "missing").error(), "No such file or directory");
}

}  // namespace
}  // namespace quillmoth
