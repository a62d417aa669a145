/*
 * Tests the folder listings in two ways. Scripted read steps stand in for readdir, so errors can
 * be placed between entries at will, and a real folder under the test root takes links, a fifo and
 * a missing path through opendir and stat. Real listings are sorted before they are compared,
 * since readdir promises no order, while scripted ones are compared as they come. The last test
 * holds path_text_less to the order std::filesystem::path gives.
 */
#include "base/util/directory_listing.h"

#include <tuple>
#include <type_traits>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>

#include "test_env.h"

namespace quillmoth {
namespace {
namespace fs = std::filesystem;
using R = DirectoryRead;

// A folder's name gets a trailing "/", so one comparison of strings checks order, names and
// is_directory together.
std::vector<std::string> names(const std::vector<DirectoryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.path.filename().string() + (e.is_directory ? "/" : ""));
  return out;
}

TEST(DirectoryListing, ReadErrorsSkipOneEntryAndTheListingGoesOn) {
  const fs::path folder = "/f";
  // Every entry here is DT_DIR or DT_REG, so the collector never calls stat and "/f" need not
  // exist.
  std::deque<R> steps = {{R::Kind::entry, ".", DT_DIR},      {R::Kind::entry, "a.json", DT_REG},
                         {R::Kind::error, {}, DT_UNKNOWN},   {R::Kind::entry, "sub", DT_DIR},
                         {R::Kind::error, {}, DT_UNKNOWN},   {R::Kind::error, {}, DT_UNKNOWN},
                         {R::Kind::entry, "b.json", DT_REG}, {R::Kind::entry, "..", DT_DIR},
                         {R::Kind::end, {}, DT_UNKNOWN}};
  // The end step must stay last in the script: it stops the collector, and another front() on the
  // emptied deque would be undefined.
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
    // The good first entry leaves the error count at 0; calls 2 to 65 then fail, and the 64th
    // error in a row ends the loop, 65 calls in all.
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
  // stat fails on this link, which leaves both flags false, yet the entry itself must still be
  // listed.
  fs::create_symlink(root / "gone", root / "dangling");
  fs::create_symlink(root / "file.txt", root / "link-to-file");
  // Neither a folder nor a regular file, so it shows up among the names but not in `regular`.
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

  // The listing as text: the same entries, paths and kinds, with or without a trailing
  // separator on the folder.
  auto as_tuples = [](const auto& entries) {
    std::vector<std::tuple<std::string, std::string, bool, bool>> out;
    for (const auto& e : entries) {
      if constexpr (std::is_same_v<std::decay_t<decltype(e)>, DirectoryEntryText>) {
        out.emplace_back(e.path, std::string(e.name()), e.is_directory, e.is_regular_file);
      } else {
        out.emplace_back(e.path.native(), e.path.filename().native(), e.is_directory, e.is_regular_file);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // With the trailing "/" the listing must not add a second one, or the paths would differ from
  // those of list_directory.
  for (const std::string& folder : {root.native(), root.native() + "/"}) {
    auto text = list_directory_text(folder);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(as_tuples(*text), as_tuples(*listed)) << folder;
  }
  EXPECT_EQ(list_directory_text((root / "missing").native()).error(), "No such file or directory");
}

// Path texts sort as std::filesystem::path sorts them, where a plain byte order differs:
// bytes below the separator ("-", "."), a folder name that is the start of another, the
// same text, non-ASCII bytes.
TEST(DirectoryListing, PathTextsSortAsPaths) {
  const std::vector<std::string> paths = {
      "/h/sessions/2026/11/01/rollout-a.jsonl", "/h/sessions/2026/11/01-old/rollout-a.jsonl",
      "/h/sessions/2026/11/01.bak/x",          "/h/sessions/2026/11/0",
      "/h/sessions/2026/11/01",                 "/h/archived_sessions/rollout-b.jsonl.zst",
      "/h/sessions/2026/11/01/rollout-a.jsonl.zst", "/h/sessions/2026/11/\xc3\xa9t\xc3\xa9/r",
      "/h/sessions/2026/11/01/rollout-a-b.jsonl", "/h/sessions!/x",
  };
  // Each pair is tried both ways round, and each path against itself, where neither may be less.
  // In plain byte order "01-old" would come before "01/rollout-a.jsonl" ('-' is below '/'), but as
  // paths the part "01" sorts before "01-old".
  for (const std::string& a : paths) {
    for (const std::string& b : paths) {
      EXPECT_EQ(path_text_less(a, b), fs::path(a) < fs::path(b)) << a << " vs " << b;
    }
  }
}

}  // namespace
}  // namespace quillmoth
