/*
 * Tests the rule that decides which folders may be trusted, mostly against an in-memory table and
 * partly against real folders and accounts. A table case starts from a small disk, changes the few
 * entries it is about, and passes the disk's view to the judging function, so any owner or mode
 * can be tried without root. The expected value is usually the verdict together with the path at
 * fault, since a right verdict on the wrong path would mislead the user. The choosing and settling
 * tests also pass in a folder maker that writes to the same table, so the second judgement sees
 * what was made. The last tests go through the system's own view, where owners can only be changed
 * as root.
 */
#include "base/cache_dir_trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "second_account.h"
#include "test_env.h"

namespace quillmoth {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 1000;
// Has to differ from both kUser and root's 0, because the rule accepts root in places where it
// refuses any other user.
constexpr uid_t kOther = 65534;
// In the table's view a group is private only if it equals this value; that the number matches
// kUser plays no part there.
constexpr gid_t kUserGroup = 1000;  // the user's private group
// Also given to the system's own is_private_group below, where the real account database answers
// instead of the table.
constexpr gid_t kSharedGroup = 100;

// A file system as a table: each path's owner and mode, and each link's target (a link
// is the user's unless `link_owner` says otherwise).
struct FakeDisk {
  // The fields are is_dir, owner and mode; the group stays 0, which the view does not count as
  // private. Every folder here passes as a folder above, /tmp only through its sticky bit, so a
  // verdict other than trusted comes from what the case adds or leaves out.
  std::map<std::string, PathFacts> entries{
      {"/", {true, 0, 0755}}, {"/home", {true, 0, 0755}}, {"/home/u", {true, kUser, 0755}},
      {"/tmp", {true, 0, 01777}}, {"/srv", {true, 0, 0755}}};
  // The text as readlink would give it, so it may be relative or hold "." and a trailing slash. A
  // path in both tables counts as a link.
  std::map<std::string, std::string> links;
  std::map<std::string, uid_t> link_owner;

  // Replaces an entry that is already there, which lets a case change /home/u itself. Folders
  // above are not added: a case must add each one that is not in the starting table, or lstat
  // reports it missing.
  void dir(const std::string& path, uid_t owner, mode_t mode, gid_t group = 0) {
    entries[path] = {true, owner, mode, false, group};
  }
  void file(const std::string& path, uid_t owner, mode_t mode = 0644) { entries[path] = {false, owner, mode}; }

  // The functions hold a pointer to this disk, not a copy of its tables. Changes made after the
  // call show through an existing view, and the disk must outlive the view and stay where it is.
  TrustView view() const {
    return TrustView{
        kUser,
        [this](const std::string& p) -> std::expected<PathFacts, int> {
          // Links come first because lstat describes the link itself and never what it points to.
          if (auto link = links.find(p); link != links.end()) {
            auto owner = link_owner.find(p);
            // Mode 0777 is what Linux reports for a link, so the rule must go by a link's owner
            // alone; counting the write bits would refuse the user's own links.
            return PathFacts{false, owner == link_owner.end() ? kUser : owner->second, 0777, true};
          }
          auto it = entries.find(p);
          // Paths match by exact spelling, so the rule has to ask for plain paths without "..",
          // doubled or trailing slashes. A name below a file also gives ENOENT here, where the
          // kernel would say ENOTDIR.
          if (it == entries.end()) return std::unexpected(ENOENT);
          return it->second;
        },
        [this](const std::string& p) -> std::expected<std::string, int> {
          auto it = links.find(p);
          // EINVAL is readlink's answer for something that is not a link; the table gives it for a
          // missing path too.
          if (it == links.end()) return std::unexpected(EINVAL);
          return it->second;
        },
        [](gid_t group) { return group == kUserGroup; },
    };
  }
};

// A program runs from the user's own folder or the system's, never from one another
// user can write in or swap on the way.
TEST(CacheDirTrust, JudgesTheFolderAProgramRunsFrom) {
  using enum CacheDirVerdict;
  struct Case {
    const char* name;
    std::function<void(FakeDisk&)> setup;
    std::string dir;
    CacheDirJudgement want;
  };
  const Case cases[] = {
      {"the user's copy", [](FakeDisk& d) { d.dir("/home/u/bin", kUser, 0700); }, "/home/u/bin", {trusted, "/home/u/bin"}},
      {"the system's", [](FakeDisk& d) { d.dir("/srv/bin", 0, 0755); }, "/srv/bin", {trusted, "/srv/bin"}},
      {"the user's private group may write", [](FakeDisk& d) { d.dir("/home/u/bin", kUser, 0775, kUserGroup); },
       "/home/u/bin", {trusted, "/home/u/bin"}},
      {"the user's, in a sticky folder", [](FakeDisk& d) { d.dir("/tmp/b", kUser, 0700); }, "/tmp/b", {trusted, "/tmp/b"}},
      {"another user's", [](FakeDisk& d) { d.dir("/srv/bin", kOther, 0755); }, "/srv/bin", {other_owner, "/srv/bin"}},
      {"open to a shared group", [](FakeDisk& d) { d.dir("/home/u/bin", kUser, 0770, kSharedGroup); }, "/home/u/bin",
       {open_to_others, "/home/u/bin"}},
      {"the system's, open to all", [](FakeDisk& d) { d.dir("/srv/bin", 0, 0777); }, "/srv/bin", {open_to_others, "/srv/bin"}},
      {"a folder above open to all",
       [](FakeDisk& d) {
         // The program folder itself is root's with 0755 and would pass. Without a sticky bit on
         // /srv/a, anyone could rename bin there and put another in its place, so the fault is
         // named one level up.
         d.dir("/srv/a", 0, 0777);
         d.dir("/srv/a/bin", 0, 0755);
       },
       "/srv/a/bin", {unsafe_parent, "/srv/a"}},
      {"another user's link on the way",
       [](FakeDisk& d) {
         // The target is the user's and closed to others, leaving the link's owner as the only
         // fault; `at` therefore names the link and not the target.
         d.dir("/home/u/real", kUser, 0700);
         d.links["/home/u/bin"] = "/home/u/real";
         d.link_owner["/home/u/bin"] = kOther;
       },
       "/home/u/bin", {foreign_link, "/home/u/bin"}},
      {"the user's link to the system's folder",
       [](FakeDisk& d) {
         // Root's folder is accepted for programs, while judge_cache_dir answers other_owner for
         // it. The result names /srv/bin, so the caller does not go through the link again.
         d.dir("/srv/bin", 0, 0755);
         d.links["/home/u/bin"] = "/srv/bin";
       },
       "/home/u/bin", {trusted, "/srv/bin"}},
      {"gone", [](FakeDisk&) {}, "/home/u/bin", {unusable, "/home/u/bin"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new disk for each case, as a setup may overwrite the starting entries.
    FakeDisk disk;
    c.setup(disk);
    EXPECT_EQ(judge_program_folder(c.dir, disk.view()), c.want);
  }
}

TEST(CacheDirTrust, JudgesTheFolderItsSubFoldersAndEveryFolderAboveIt) {
  using enum CacheDirVerdict;
  struct Case {
    const char* name;
    std::function<void(FakeDisk&)> setup;
    std::string dir;
    CacheDirJudgement want;
  };
  const Case cases[] = {
      {"own folder", [](FakeDisk& d) { d.dir("/home/u/c", kUser, 0700); }, "/home/u/c", {trusted, "/home/u/c"}},
      {"own, readable by all", [](FakeDisk& d) { d.dir("/home/u/c", kUser, 0755); }, "/home/u/c", {trusted, "/home/u/c"}},
      {"another user's, open to all", [](FakeDisk& d) { d.dir("/srv/c", kOther, 0777); }, "/srv/c", {other_owner, "/srv/c"}},
      {"root's", [](FakeDisk& d) { d.dir("/srv/c", 0, 0755); }, "/srv/c", {other_owner, "/srv/c"}},
      {"own, open to all", [](FakeDisk& d) { d.dir("/home/u/c", kUser, 0777); }, "/home/u/c", {open_to_others, "/home/u/c"}},
      {"own, group may write", [](FakeDisk& d) { d.dir("/home/u/c", kUser, 0770, kSharedGroup); }, "/home/u/c", {open_to_others, "/home/u/c"}},
      // Made under umask 002 with user private groups: the group is the user alone.
      {"own, the user's private group may write", [](FakeDisk& d) { d.dir("/home/u/c", kUser, 0775, kUserGroup); },
       "/home/u/c", {trusted, "/home/u/c"}},
      {"own, in a home the user's private group may write",
       [](FakeDisk& d) {
         // Overwrites the starting 0755 home, so the group's write bit is set both on the folder
         // above and on the folder itself.
         d.dir("/home/u", kUser, 0775, kUserGroup);
         d.dir("/home/u/c", kUser, 0775, kUserGroup);
       },
       "/home/u/c", {trusted, "/home/u/c"}},
      {"own, in a home a shared group may write",
       [](FakeDisk& d) {
         // The home has the same 0775 as in the case before and only its group differs, which
         // shows that the group decides. The inner folder is 0700, so the fault can only be the
         // home's.
         d.dir("/home/u", kUser, 0775, kSharedGroup);
         d.dir("/home/u/c", kUser, 0700, kUserGroup);
       },
       "/home/u/c", {unsafe_parent, "/home/u"}},
      {"mode 000", [](FakeDisk& d) { d.dir("/home/u/c", kUser, 0); }, "/home/u/c", {unusable, "/home/u/c"}},
      {"read-only", [](FakeDisk& d) { d.dir("/home/u/c", kUser, 0555); }, "/home/u/c", {unusable, "/home/u/c"}},
      {"empty mount point", [](FakeDisk& d) { d.dir("/srv/drive", 0, 0555); }, "/srv/drive", {other_owner, "/srv/drive"}},
      {"a regular file", [](FakeDisk& d) { d.file("/home/u/c", kUser); }, "/home/u/c", {not_a_folder, "/home/u/c"}},
      {"own folder in another user's open folder",
       [](FakeDisk& d) {
         // The inner folder's 0700 protects its contents but not its name: whoever can write in
         // the folder above can move it away and put another there.
         d.dir("/srv/shared", kOther, 0777);
         d.dir("/srv/shared/c", kUser, 0700);
       },
       "/srv/shared/c", {unsafe_parent, "/srv/shared"}},
      {"own folder deeper in another user's home",
       [](FakeDisk& d) {
         // Nobody but its owner can write in /home/o, yet that owner is enough to refuse it. The
         // fault is the first bad folder from the top, not the user's own /home/o/u below it.
         d.dir("/home/o", kOther, 0755);
         d.dir("/home/o/u", kUser, 0700);
         d.dir("/home/o/u/c", kUser, 0700);
       },
       "/home/o/u/c", {unsafe_parent, "/home/o"}},
      {"own folder in a group-writable root folder",
       [](FakeDisk& d) {
         // Root as owner passes, but group 0 is not the user's private group, so its write bit in
         // 0775 counts as open to others.
         d.dir("/srv/team", 0, 0775);
         d.dir("/srv/team/c", kUser, 0700);
       },
       "/srv/team/c", {unsafe_parent, "/srv/team"}},
      {"own folder in /tmp (sticky)", [](FakeDisk& d) { d.dir("/tmp/c", kUser, 0700); }, "/tmp/c", {trusted, "/tmp/c"}},
      {"own folder in another user's sticky folder",
       [](FakeDisk& d) {
         // The sticky bit does not help here, because the owner of a sticky folder can still
         // rename or delete what others keep in it.
         d.dir("/srv/drop", kOther, 01777);
         d.dir("/srv/drop/c", kUser, 0700);
       },
       "/srv/drop/c", {unsafe_parent, "/srv/drop"}},
      {"another user's folder in /tmp, own folder inside",
       [](FakeDisk& d) {
         d.dir("/tmp/o", kOther, 0755);
         d.dir("/tmp/o/c", kUser, 0700);
       },
       "/tmp/o/c", {unsafe_parent, "/tmp/o"}},
      {"another user's inbox",
       [](FakeDisk& d) {
         d.dir("/home/u/c", kUser, 0700);
         d.dir("/home/u/c/inbox", kOther, 0777);
       },
       "/home/u/c", {foreign_subfolder, "/home/u/c/inbox"}},
      {"logs as a file",
       [](FakeDisk& d) {
         d.dir("/home/u/c", kUser, 0700);
         // The file belongs to the user and is still refused: a sub-folder's name must be a folder
         // as well as the user's.
         d.file("/home/u/c/logs", kUser);
       },
       "/home/u/c", {foreign_subfolder, "/home/u/c/logs"}},
      {"a link is judged by where it leads",
       [](FakeDisk& d) {
         d.dir("/srv/shared", kOther, 0777);
         d.dir("/srv/shared/c", kUser, 0700);
         // The link and its home both pass; the walk then starts over on the target's path and
         // stops at /srv/shared.
         d.links["/home/u/c"] = "/srv/shared/c";
       },
       "/home/u/c", {unsafe_parent, "/srv/shared"}},
      {"the user's links, absolute and relative, lead to the folder itself",
       [](FakeDisk& d) {
         d.dir("/home/u/data", kUser, 0700);
         d.dir("/home/u/data/c", kUser, 0700);
         // A relative target is taken from the folder that holds the link, so "data" means
         // /home/u/data.
         d.links["/home/u/d"] = "data";
         // Leads through the second link: /home/u/c becomes /home/u/d/./c/, then
         // /home/u/data/./c/, and ends as /home/u/data/c with the "." and the last slash dropped.
         d.links["/home/u/c"] = "/home/u/d/./c/";
       },
       "/home/u/c", {trusted, "/home/u/data/c"}},
      {"a link in another user's folder, to the user's own folder",
       [](FakeDisk& d) {
         d.dir("/home/u/c", kUser, 0700);
         d.dir("/home/o", kOther, 0755);
         // Both the link and the folder holding it are the other user's. The folder is judged
         // before the link in it, hence unsafe_parent and not foreign_link.
         d.links["/home/o/link"] = "/home/u/c";
         d.link_owner["/home/o/link"] = kOther;
       },
       "/home/o/link", {unsafe_parent, "/home/o"}},
      {"another user's link in /tmp, to the user's own folder",
       [](FakeDisk& d) {
         d.dir("/home/u/c", kUser, 0700);
         d.links["/tmp/link"] = "/home/u/c";
         // Root's sticky /tmp is no fault in itself, so what remains is the link's owner, who can
         // replace the link at will.
         d.link_owner["/tmp/link"] = kOther;
       },
       "/tmp/link", {foreign_link, "/tmp/link"}},
      {"another user's link in the user's folder",
       [](FakeDisk& d) {
         d.dir("/home/u/c", kUser, 0700);
         d.links["/home/u/link"] = "/home/u/c";
         d.link_owner["/home/u/link"] = kOther;
       },
       "/home/u/link", {foreign_link, "/home/u/link"}},
      {"a folder left through .. must hold its names safely",
       [](FakeDisk& d) {
         d.dir("/home/u/c", kUser, 0700);
         // Reducing ".." as text would remove /srv/shared from the path unseen. Walking name by
         // name looks up x in it first, and that lookup is what gets refused.
         d.dir("/srv/shared", kOther, 0777);
         d.dir("/srv/shared/x", kUser, 0700);
       },
       "/srv/shared/x/../../home/u/c", {unsafe_parent, "/srv/shared"}},
      {"links that go round", [](FakeDisk& d) { d.links["/home/u/a"] = "/home/u/b"; d.links["/home/u/b"] = "a"; },
       "/home/u/a", {unusable, "/home/u/a"}},
      {"missing behind the user's link: made where the link leads",
       [](FakeDisk& d) {
         // The link is resolved and both missing names are kept behind it: /home/u/d/new/c gives
         // /home/u/data/new/c.
         d.dir("/home/u/data", kUser, 0700);
         d.links["/home/u/d"] = "/home/u/data";
       },
       "/home/u/d/new/c", {to_be_made, "/home/u/data/new/c"}},
      {"missing, under the user's folder", [](FakeDisk&) {}, "/home/u/new/c", {to_be_made, "/home/u/new/c"}},
      {"missing, under another user's open folder", [](FakeDisk& d) { d.dir("/srv/shared", kOther, 0777); },
       "/srv/shared/new", {unsafe_parent, "/srv/shared"}},
      {"missing, under a file", [](FakeDisk& d) { d.file("/home/u/f", kUser); }, "/home/u/f/c", {not_a_folder, "/home/u/f/c"}},
  };
  for (const auto& c : cases) {
    FakeDisk disk;
    c.setup(disk);
    EXPECT_EQ(judge_cache_dir(c.dir, disk.view()), c.want) << c.name;
  }
}

TEST(CacheDirTrust, ChoosesTheConfiguredFolderOnlyWhenTrusted) {
  FakeDisk disk;
  disk.dir("/home/u/.config", kUser, 0700);
  disk.dir("/home/u/.config/quillmoth-ai", kUser, 0700);
  disk.dir("/home/u/c", kUser, 0700);
  disk.dir("/srv/c", kOther, 0777);
  const std::string def = "/home/u/.config/quillmoth-ai";
  int made = 0;
  // Writes the folder into the table the view reads, so the judgement after the making finds it.
  // Returning nullopt means success; a string would be the failure's text.
  auto make = [&](const std::string& p) -> std::optional<std::string> {
    ++made;
    disk.dir(p, kUser, 0700);
    return std::nullopt;
  };
  // Taken once and used throughout: links and folders added to the disk further down still show
  // through it.
  const TrustView view = disk.view();

  EXPECT_EQ(choose_cache_dir(std::nullopt, def, make, view), (CacheDirChoice{def, std::nullopt}));
  // The trailing slash must not turn the default folder into a configured one, and the answer is
  // spelled as the default is.
  EXPECT_EQ(choose_cache_dir(def + "/", def, make, view), (CacheDirChoice{def, std::nullopt}));
  EXPECT_EQ(choose_cache_dir("/home/u/c", def, make, view), (CacheDirChoice{"/home/u/c", std::nullopt}));
  // Through a link: the folder it led to when judged, not the link.
  disk.links["/home/u/via"] = "/home/u/c";
  EXPECT_EQ(choose_cache_dir("/home/u/via", def, make, view), (CacheDirChoice{"/home/u/c", std::nullopt}));
  // The folder is both another user's and open to all; the owner is judged first, so the sentence
  // speaks of the owner.
  EXPECT_EQ(choose_cache_dir("/srv/c", def, make, view),
            (CacheDirChoice{def, "缓存目录不安全：该文件夹属于其他用户。请选择一个属于你自己的文件夹。"}));
  // The five choices above found a folder in place or refused it, and neither may lead to making
  // one.
  EXPECT_EQ(made, 0);

  // A missing folder is made, then judged again.
  EXPECT_EQ(choose_cache_dir("/home/u/new", def, make, view), (CacheDirChoice{"/home/u/new", std::nullopt}));
  EXPECT_EQ(made, 1);
  // Made where the link led, not through the link again.
  std::vector<std::string> asked;
  // Used in place of `make` to keep the exact path asked for, which a count could not show.
  auto record = [&](const std::string& p) -> std::optional<std::string> {
    asked.push_back(p);
    disk.dir(p, kUser, 0700);
    return std::nullopt;
  };
  EXPECT_EQ(choose_cache_dir("/home/u/via/sub", def, record, view), (CacheDirChoice{"/home/u/c/sub", std::nullopt}));
  EXPECT_EQ(asked, std::vector<std::string>{"/home/u/c/sub"});
  // Someone else made it first (between the two looks): not taken.
  auto raced = [&](const std::string& p) -> std::optional<std::string> {
    // Reports success although the folder is now another user's. The first judgement saw only a
    // missing name in sticky /tmp, so nothing but the second one can notice.
    disk.dir(p, kOther, 0777);
    return std::nullopt;
  };
  EXPECT_EQ(choose_cache_dir("/tmp/late", def, raced, view).directory, def);
  auto failing = [](const std::string&) -> std::optional<std::string> { return "Read-only file system"; };
  // The maker's text ends up behind a fixed prefix in `refused`, and the default folder is used.
  EXPECT_EQ(choose_cache_dir("/home/u/ro", def, failing, view),
            (CacheDirChoice{def, "无法创建缓存目录：Read-only file system"}));
}

// The system's view, on real folders: modes as any user; another owner only as root
// (CI), who can give a folder away.
TEST(CacheDirTrust, RealFolders) {
  const fs::path root = testing::test_root() / "trust";
  fs::create_directories(root / "own");
  // Sets 0700 outright, so the result does not depend on the umask the tests run under.
  fs::permissions(root / "own", fs::perms::owner_all);
  EXPECT_EQ(judge_cache_dir((root / "own").string()).verdict, CacheDirVerdict::trusted);
  fs::create_directories(root / "sealed");
  // The verdict has to come from the mode bits: root could enter this folder all the same, and the
  // test expects unusable for root too.
  fs::permissions(root / "sealed", fs::perms::none);
  EXPECT_EQ(judge_cache_dir((root / "sealed").string()).verdict, CacheDirVerdict::unusable);
  // Gives the bits back, since a process other than root could not list the folder, as a recursive
  // removal does.
  fs::permissions(root / "sealed", fs::perms::owner_all);
  fs::create_directories(root / "open" / "mine");
  fs::permissions(root / "open", fs::perms::all);
  // `at` has every link resolved, so the expected path must be canonical in case the test root
  // itself lies behind a link.
  EXPECT_EQ(judge_cache_dir((root / "open" / "mine").string()),
            (CacheDirJudgement{CacheDirVerdict::unsafe_parent, fs::canonical(root / "open").string()}));
  // Two levels are missing at once; judging only reports this and makes neither.
  EXPECT_EQ(judge_cache_dir((root / "own" / "a" / "b").string()).verdict, CacheDirVerdict::to_be_made);
  // Only root can give a folder to another user, so for anyone else the test ends here as passed.
  if (::geteuid() != 0) return;
  // The inner folder is made before the chown and stays root's, who is the judging user here. Its
  // own owner is therefore right, and only the folder above is at fault.
  fs::create_directories(root / "given" / "mine");
  ASSERT_EQ(::chown((root / "given").c_str(), kOther, kOther), 0);
  EXPECT_EQ(judge_cache_dir((root / "given").string()).verdict, CacheDirVerdict::other_owner);
  EXPECT_EQ(judge_cache_dir((root / "given" / "mine").string()).verdict, CacheDirVerdict::unsafe_parent);
}

// The system's answer: root's own group is private to it (named as it, no other member),
// a group of another name is not.
TEST(CacheDirTrust, APrivateGroupIsTheUsersOwnByNameWithNoOtherMember) {
  EXPECT_TRUE(is_private_group(0, 0));
  EXPECT_FALSE(is_private_group(0, kSharedGroup));
  // Group 0 is private to root but not to this user: the answer belongs to the pair, not to the
  // group alone.
  EXPECT_FALSE(is_private_group(kOther, 0));
}

// The application folder by the same rule: made when missing, refused with why and the
// command to run when someone else could have put it there or can swap it.
TEST(CacheDirTrust, TheApplicationFolderIsJudgedAndMadeByTheSameRule) {
  FakeDisk disk;
  disk.dir("/home/u/.config", kUser, 0755);
  const TrustView view = disk.view();
  std::vector<std::string> made;
  auto make = [&](const std::string& p) -> std::optional<std::string> {
    made.push_back(p);
    disk.dir(p, kUser, 0700);
    return std::nullopt;
  };
  const std::string app = "/home/u/.config/quillmoth-ai";
  EXPECT_EQ(settle_app_folder(app, make, view), std::nullopt);
  EXPECT_EQ(made, std::vector<std::string>{app});
  EXPECT_EQ(settle_app_folder(app, make, view), std::nullopt);  // there now, and the user's
  // Still one call, so a folder already in place is judged and not made again.
  EXPECT_EQ(made.size(), 1U);

  struct Case {
    const char* what;
    // Takes no disk, unlike the setups above: it changes the one shared disk that `view` reads.
    std::function<void()> arrange;
    const char* why_starts;
    const char* command;
    // Only the plain file sets this to false: it is the user's own, in a folder no one else can
    // write in, so it is unusable without being a danger.
    bool others_can_change = true;
  };
  const std::vector<Case> cases{
      {"planted by another user", [&] { disk.dir(app, kOther, 0777); }, "应用目录不安全：/home/u/.config/quillmoth-ai 属于其他用户",
       "sudo mv '/home/u/.config/quillmoth-ai' '/home/u/.config/quillmoth-ai.foreign'"},
      {"open to a shared group", [&] { disk.dir(app, kUser, 0770, kSharedGroup); }, "应用目录不安全：同组用户或其他用户可以写入",
       "chmod 700 '/home/u/.config/quillmoth-ai'"},
      {"in a folder another can write", [&] { disk.dir("/home/u/.config", kUser, 0775, kSharedGroup); },
       "应用目录不安全：上级文件夹 /home/u/.config ", "chmod go-w '/home/u/.config'"},
      {"a bin of another user", [&] { disk.dir(app + "/bin", kOther, 0755); }, "应用目录不安全：其中的 /home/u/.config/quillmoth-ai/bin ",
       "mv '/home/u/.config/quillmoth-ai/bin'"},
      {"a file", [&] { disk.file(app, kUser); }, "应用目录不可用：/home/u/.config/quillmoth-ai 不是一个文件夹", "mv ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one disk, so each turn first undoes the last: dir() overwrites both folders,
    // but "bin" has to be erased because only one case wants it.
    disk.dir("/home/u/.config", kUser, 0755);
    disk.dir(app, kUser, 0700);
    disk.entries.erase(app + "/bin");
    c.arrange();
    auto refused = settle_app_folder(app, make, view);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->why.starts_with(c.why_starts)) << refused->why;
    EXPECT_NE(refused->what_to_do.find(c.command), std::string::npos) << refused->what_to_do;
    EXPECT_EQ(refused->others_can_change, c.others_can_change);
  }
  auto failing = [](const std::string&) -> std::optional<std::string> { return "Read-only file system"; };
  // The last case left a file at this path; erasing it makes the folder missing, so the maker is
  // reached. A failing maker changes nothing, which lets the next check repeat the call.
  disk.entries.erase(app);
  disk.dir("/home/u/.config", kUser, 0755);
  EXPECT_EQ(settle_app_folder(app, failing, view)->why, "无法创建应用目录 " + app + "：Read-only file system");
  EXPECT_FALSE(settle_app_folder(app, failing, view)->others_can_change);
}

// A second account whose primary group is the user's group makes that group shared just
// as a listed member does, and a folder above the application folder with the group's
// write bit then lets that account swap the folder: judged as the user, on real folders.
TEST(CacheDirTrust, AGroupAnotherAccountHasAsItsPrimaryGroupIsShared) {
  QM_NEEDS_LOCAL_ACCOUNTS();
  testing::LocalAccounts accounts;
  auto user = accounts.add("u");
  ASSERT_TRUE(user);
  // Confirms the starting point: if the group were not private already, the refusals below would
  // prove nothing about the second account.
  EXPECT_TRUE(is_private_group(user->uid, user->gid));

  // The user's home with ~/.config as umask 002 makes it, in a folder root keeps.
  const fs::path root = testing::test_root();
  // This is 0755: the user must be able to pass through root's folder to reach the home, while no
  // one but root may write in it.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  const fs::path home = root / "u";
  fs::create_directories(home / ".config");
  for (const fs::path& p : {home, home / ".config"}) ASSERT_EQ(::chown(p.c_str(), user->uid, user->gid), 0);
  ::chmod(home.c_str(), 0755);
  ::chmod((home / ".config").c_str(), 0775);
  const std::string app = (home / ".config" / "quillmoth-ai").string();
  // As the user: 0 trusted (and made), 1 refused for the folder above, 2 anything else.
  auto settle_as_user = [&] {
    // The default view is built at the call to settle_app_folder, inside this function, so it
    // takes the account switched to as the user and not root.
    return testing::run_as(*user, [&] {
      auto refused = settle_app_folder(app, [](const std::string& p) -> std::optional<std::string> {
        if (::mkdir(p.c_str(), 0700) != 0) return "mkdir failed";
        return std::nullopt;
      });
      if (!refused) return 0;
      // The space after the path matters: without it the folder's name would also match as the
      // beginning of the application folder's longer path.
      return refused->why.find((home / ".config").string() + " ") != std::string::npos &&
                     refused->why.starts_with("应用目录不安全：上级文件夹")
                 ? 1
                 : 2;
    });
  };
  EXPECT_EQ(settle_as_user(), 0);
  EXPECT_TRUE(fs::is_directory(app));

  struct Case {
    const char* what;
    std::vector<std::string> options;
  };
  // The two ways are recorded in different places: a primary group stands in the account's own
  // entry, a listed member in the group's. Looking at the member list alone would miss the first
  // case.
  const std::vector<Case> cases{
      {"the user's group as its primary group", {"-N", "-g", user->name}},
      {"listed in the user's group", {"-G", user->name}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Lives for one turn of the loop, so the second case is tried without the first case's
    // account.
    testing::LocalAccounts others;
    auto other = others.add("o" + std::to_string(n++), c.options);
    ASSERT_TRUE(other);
    EXPECT_FALSE(is_private_group(user->uid, user->gid));
    // The application folder exists by now and no mode or owner has changed; the group's new
    // member alone turns the 0775 on .config into a fault.
    EXPECT_EQ(settle_as_user(), 1);
  }
  // Both gone again: the group is the user's alone once more.
  EXPECT_TRUE(is_private_group(user->uid, user->gid));
  EXPECT_EQ(settle_as_user(), 0);
}

}  // namespace
}  // namespace quillmoth
