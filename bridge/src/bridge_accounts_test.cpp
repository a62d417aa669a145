// The real program run as a user beside a second local account: the application folder
// (where the settings, the bridge the hooks run and the default inbox are) is used only
// when no one else can change it.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

}  // namespace
}  // namespace quillmoth::bridge
