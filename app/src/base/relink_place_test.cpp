/*
 * Leaves folders, files and links of a second account in the way and checks where relink_place
 * sends the files of one database. Each case starts from an absent cache folder and a fresh
 * application folder, runs its set-up and names the expected outcome. Handing things to another
 * owner takes the privilege to change ownership.
 */
#include "base/relink_place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "second_account.h"
#include "test_env.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;

// A folder (or file) as another account leaves it: theirs, open to everyone.
void give_away(const fs::path& p, const testing::LocalAccount& other, mode_t mode) {
  // lchown changes a link itself, not its target. A failed ASSERT leaves only this helper; the
  // calling test goes on.
  ASSERT_EQ(::lchown(p.c_str(), other.uid, other.gid), 0) << p;
  // chmod follows links and would change the target's mode, so links are left out.
  if (!fs::is_symlink(fs::symlink_status(p))) {
    ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
  }
}

// Where a file goes back to after its folder went: only into a folder (and onto names)
// the user alone holds; else the application folder, or nowhere when that is refused too.
TEST(RelinkPlace, GoesBackOnlyIntoTheUsersOwnSoundFolderElseIntoTheApplicationFolder) {
  QM_NEEDS_LOCAL_ACCOUNTS();
  testing::LocalAccounts accounts;
  auto other = accounts.add("p");
  ASSERT_TRUE(other);
  const fs::path shared = testing::test_root() / "tmp";  // as /tmp: anyone may make names in it
  // The mode is set by a separate chmod because the umask trims what create_directory asks for.
  fs::create_directory(shared);
  ::chmod(shared.c_str(), 01777);
  const fs::path folder = shared / "cache";
  const fs::path app = testing::test_root() / "app";
  const std::vector<std::string> names = sqlite_file_names("voice.sqlite");
  enum class Goes { back, fallback, nowhere };
  struct Case {
    const char* name;
    std::function<void()> set_up;
    Goes goes;
    std::string refused_begins;  // how the reason starts, when there is one
  };
  const Case cases[] = {
      {"the user's own folder", [&] { fs::create_directory(folder); ::chmod(folder.c_str(), 0700); }, Goes::back, ""},
      {"no folder: made again, the user's", [] {}, Goes::back, ""},
      {"another account's folder at the name",
       [&] {
         fs::create_directory(folder);
         give_away(folder, *other, 0777);
         testing::write_file(folder / "voice.sqlite", "");
         give_away(folder / "voice.sqlite", *other, 0666);
       },
       Goes::fallback, "缓存目录不安全："},
      {"another account's file in the user's folder",
       [&] {
         fs::create_directory(folder);
         ::chmod(folder.c_str(), 0700);
         // The write-ahead log alone is foreign here, not the database: one refused name out of
         // the four is enough.
         testing::write_file(folder / "voice.sqlite-wal", "");
         give_away(folder / "voice.sqlite-wal", *other, 0666);
       },
       Goes::fallback, "缓存文件不安全："},
      {"a link of another account's in place of logs",
       [&] {
         fs::create_directory(folder);
         ::chmod(folder.c_str(), 0700);
         // The link stands at "logs", which is not among `names`, so the refusal comes from the
         // folder's rule and its text speaks of the directory, not of a file.
         fs::create_directory(shared / "theirs");
         give_away(shared / "theirs", *other, 0777);
         fs::create_directory_symlink(shared / "theirs", folder / "logs");
         give_away(folder / "logs", *other, 0777);
       },
       Goes::fallback, "缓存目录不安全：其中的 "},
      {"the application folder refused as well",
       [&] {
         fs::create_directory(folder);
         give_away(folder, *other, 0777);
         // With both folders given away there is no place left, and the result is an error.
         give_away(app, *other, 0777);
       },
       Goes::nowhere, ""},
      {"another account's file in the application folder",
       [&] {
         // The cache folder has to be refused first, or the application folder's files would not
         // be looked at.
         fs::create_directory(folder);
         give_away(folder, *other, 0777);
         testing::write_file(app / "voice.sqlite", "");
         give_away(app / "voice.sqlite", *other, 0666);
       },
       Goes::nowhere, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    // remove_all deletes a link without following it, so the link's target needs a removal of its
    // own.
    fs::remove_all(shared / "theirs");
    fs::remove_all(app);
    fs::create_directory(app);
    ::chmod(app.c_str(), 0700);
    c.set_up();
    auto place = relink_place(folder, app, names);
    if (c.goes == Goes::nowhere) {
      ASSERT_FALSE(place);
      EXPECT_FALSE(place.error().text().empty());
      continue;
    }
    ASSERT_TRUE(place) << place.error();
    if (c.goes == Goes::back) {
      EXPECT_EQ(place->folder, folder);
      EXPECT_FALSE(place->refused) << *place->refused;
      // lstat looks at the name itself: a link there would show its own mode, 0777 on Linux, and
      // fail the check. For the case without a folder this also proves the new one was made 0700.
      struct stat st {};
      ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
      EXPECT_EQ(st.st_uid, ::geteuid());
    } else {
      EXPECT_EQ(place->folder, app);
      ASSERT_TRUE(place->refused);
      // rfind from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(place->refused->rfind(c.refused_begins, 0), 0u) << *place->refused;
    }
  }
}

}  // namespace
}  // namespace quillmoth
