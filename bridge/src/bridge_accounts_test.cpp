// The real program run as a user beside a second local account: the application folder
// (where the settings, the bridge the hooks run and the default inbox are) is used only
// when no one else can change it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "bridge_test_support.h"
#include "second_account.h"

namespace quillmoth::bridge {
namespace {

namespace fs = std::filesystem;
using test_support::IsolatedTest;
using test_support::ProcessResult;

class BridgeAccountsTest : public IsolatedTest {
 protected:
  // The test's HOME handed to `user`, with ~/.config as umask 002 makes it (0775).
  void give_home(const testing::LocalAccount& user) {
    ::chmod(root().c_str(), 0755);
    for (const fs::path& p : {home(), config_home()}) ASSERT_EQ(::chown(p.c_str(), user.uid, user.gid), 0);
    ::chmod(home().c_str(), 0755);
    ::chmod(config_home().c_str(), 0775);
    fs::create_directories(root() / "work");
  }
  // One hook call as `user`, as the agent's hook entry makes it.
  ProcessResult emit_as(const testing::LocalAccount& user) {
    const std::string script = "/usr/bin/setpriv --reuid=" + user.name + " --regid=" + user.name + " --init-groups " +
                               test_support::shell_quote(test_support::bridge_binary()) +
                               " emit --source codex --event task.completed";
    return test_support::finish_shell(test_support::start_shell(script + " </dev/null", root() / "work", "as-user"));
  }
};

TEST_F(BridgeAccountsTest, ASharedGroupOrAFolderOfAnotherUserStopsTheEvent) {
  QM_NEEDS_LOCAL_ACCOUNTS();
  testing::LocalAccounts accounts;
  auto user = accounts.add("b");
  ASSERT_TRUE(user);
  give_home(*user);

  // The group is the user's alone: its write bit on ~/.config lets no one else in.
  ProcessResult r = emit_as(*user);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(test_support::files_in(default_inbox()).size(), 1U);
  struct stat st {};
  ASSERT_EQ(::stat(app_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700U);

  struct Case {
    const char* what;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases{
      {"an account with the user's group as its primary group", {"-N", "-g", user->name}},
      {"an account listed in the user's group", {"-G", user->name}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::LocalAccounts others;
    ASSERT_TRUE(others.add("p" + std::to_string(n++), c.options));
    r = emit_as(*user);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("the application folder " + app_dir().string() + " is not used: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("上级文件夹 " + config_home().string() + " "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("chmod go-w '" + config_home().string() + "'"), std::string::npos) << r.err;
    EXPECT_EQ(test_support::files_in(default_inbox()).size(), 1U);  // nothing written
  }

  // Another user's folder planted in place of the application folder is not written into.
  auto other = accounts.add("q");
  ASSERT_TRUE(other);
  fs::rename(app_dir(), root() / "aside");
  fs::create_directories(app_dir() / "inbox");
  for (const fs::path& p : {app_dir(), app_dir() / "inbox"}) {
    ASSERT_EQ(::chown(p.c_str(), other->uid, other->gid), 0);
    ::chmod(p.c_str(), 0777);
  }
  r = emit_as(*user);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("属于其他用户"), std::string::npos) << r.err;
  EXPECT_TRUE(test_support::files_in(app_dir() / "inbox").empty());
}

// A hook runs the bridge by its path: started from a folder another account can change
// (the program's own, one above it, or a link on the way), it writes nothing, not even
// the application folder, and says where it was started from.
TEST_F(BridgeAccountsTest, StartedFromAFolderAnotherAccountCanChangeItWritesNothing) {
  QM_NEEDS_LOCAL_ACCOUNTS();
  testing::LocalAccounts accounts;
  auto other = accounts.add("s");
  ASSERT_TRUE(other);
  const fs::path place = root() / "place";
  const fs::path bin = place / "bin";
  const fs::path bridge = bin / "quillmoth-bridge";
  fs::create_directories(bin);
  fs::copy_file(test_support::bridge_binary(), bridge);
  fs::permissions(bridge, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  const fs::path via = root() / "via";
  fs::create_directory_symlink(place, via);
  auto hook_run = [&](const fs::path& program) {
    const std::string script = test_support::shell_quote(program.string()) + " emit --source codex --event task.completed";
    return test_support::finish_shell(test_support::start_shell(script + " </dev/null", root(), "hook"));
  };

  struct Case {
    const char* what;
    fs::path program;                // as the hook entry names it
    std::function<void()> open;      // what the other account is given
    std::function<void()> close;
    std::string said;
  };
  const Case cases[] = {
      {"its folder open to all", bridge, [&] { ::chmod(bin.c_str(), 0777); }, [&] { ::chmod(bin.c_str(), 0755); },
       "other users can write to " + bin.string()},
      {"its folder another account's", bridge, [&] { ASSERT_EQ(::chown(bin.c_str(), other->uid, other->gid), 0); },
       [&] { ASSERT_EQ(::chown(bin.c_str(), 0, 0), 0); }, bin.string() + " belongs to another user"},
      {"the folder above open to another account's group", bridge,
       [&] {
         ASSERT_EQ(::chown(place.c_str(), 0, other->gid), 0);
         ::chmod(place.c_str(), 0775);
       },
       [&] { ::chmod(place.c_str(), 0755); }, "the folder " + place.string() + " on the way"},
      {"a link of another account's on the way", via / "bin" / "quillmoth-bridge",
       [&] { ASSERT_EQ(::lchown(via.c_str(), other->uid, other->gid), 0); },
       [&] { ASSERT_EQ(::lchown(via.c_str(), 0, 0), 0); }, "the link " + via.string() + " on the way"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(app_dir());
    c.open();
    ProcessResult r = hook_run(c.program);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("quillmoth-bridge: not run from " + c.program.parent_path().string() + ", ")) << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(app_dir()));  // neither the folder nor an event

    c.close();
    r = hook_run(c.program);
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(test_support::files_in(default_inbox()).size(), 1U);
  }
}

}  // namespace
}  // namespace quillmoth::bridge
