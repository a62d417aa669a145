// The login-state lock: the folder it lives in (judged before anything is made in it), its
// exclusion across processes, its bounded wait, and a private fallback folder that another
// user prepared.
#include "account/login_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "fake/known_folders_fake.h"
#include "second_account.h"
#include "test_env.h"

namespace quillmoth::account {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(LoginLock, FolderIsTheApplicationFolderOrAPrivateOne) {
  platform::FakeKnownFolders f;
  f.roaming = "/home/u/.config";
  f.tmp = "/tmp";
  f.vars["XDG_RUNTIME_DIR"] = "/run/user/1000";
  auto a = account_app_dir(f);
  EXPECT_EQ(a.dir, "/home/u/.config/quillmoth-ai");
  EXPECT_FALSE(a.must_be_private);
  f.roaming.reset();
  auto b = account_app_dir(f);
  EXPECT_EQ(b.dir, "/run/user/1000/quillmoth-ai");
  EXPECT_TRUE(b.must_be_private);
  f.vars.clear();
  auto c = account_app_dir(f);
  EXPECT_EQ(c.dir, "/tmp/quillmoth-ai-" + std::to_string(::getuid()));
  EXPECT_TRUE(c.must_be_private);
}

TEST(LoginLock, ExcludesOtherHoldersAndWaitsBoundedly) {
  fs::path dir = quillmoth::testing::test_root() / "deep" / "app";
  auto first = acquire_login_lock({dir, false});
  ASSERT_TRUE(first) << first.error();  // missing folders are made
  EXPECT_TRUE(fs::exists(dir / "account-session.lock"));

  // A second holder in this process waits, and gives up after the bound.
  auto t0 = std::chrono::steady_clock::now();
  auto second = acquire_login_lock({dir, false}, 200ms);
  EXPECT_EQ(second.error(), "无法锁定本机登录状态");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 190ms);

  // It gets in as soon as the holder lets go.
  auto waiting = std::async(std::launch::async, [&] { return acquire_login_lock({dir, false}, 5s); });
  std::this_thread::sleep_for(50ms);
  t0 = std::chrono::steady_clock::now();
  { auto drop = std::move(*first); }
  auto got = waiting.get();
  ASSERT_TRUE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);

  // A stop request ends the wait at once.
  std::stop_source stop;
  auto stopped = std::async(std::launch::async, [&] { return acquire_login_lock({dir, false}, 10s, stop.get_token()); });
  std::this_thread::sleep_for(30ms);
  stop.request_stop();
  EXPECT_EQ(stopped.get().error(), "无法锁定本机登录状态");
}

TEST(LoginLock, AnotherProcessHoldsItUntilItEnds) {
  fs::path dir = quillmoth::testing::test_root() / "app";
  fs::create_directories(dir);
  const std::string file = (dir / "account-session.lock").string();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    char c = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::usleep(300000);
    ::_exit(0);  // closing the descriptor releases the lock
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto t0 = std::chrono::steady_clock::now();
  auto got = acquire_login_lock({dir, false}, 10s);
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(got);
  EXPECT_GE(waited, 150ms);
  EXPECT_LT(waited, 3s);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(LoginLock, PrivateFallbackMustBeThisUsersAlone) {
  fs::path parent = quillmoth::testing::test_root() / "tmp";
  fs::create_directories(parent);
  fs::path dir = parent / "quillmoth-ai-1";
  auto made = acquire_login_lock({dir, true});
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  made = fail("released");

  // Opened up to others, or a link placed there first: refused.
  ::chmod(dir.c_str(), 0777);
  EXPECT_EQ(acquire_login_lock({dir, true}).error(), "无法锁定本机登录状态");
  fs::path link = parent / "quillmoth-ai-2";
  fs::create_directory_symlink(dir, link);
  ::chmod(dir.c_str(), 0700);
  EXPECT_EQ(acquire_login_lock({link, true}).error(), "无法锁定本机登录状态");
  EXPECT_TRUE(acquire_login_lock({dir, true}));
}

// The session refresh takes the lock before the start has judged the application folder:
// the lock judges it by the start's rule, makes nothing in or above a folder that is
// refused, and makes what is missing 0700 whatever the umask.
TEST(LoginLock, NothingIsMadeInAnApplicationFolderThatIsRefused) {
  QM_NEEDS_LOCAL_ACCOUNTS();
  quillmoth::testing::LocalAccounts accounts;
  auto other = accounts.add("a");
  ASSERT_TRUE(other);
  const fs::path config = quillmoth::testing::test_root() / "config";
  const fs::path app = config / "quillmoth-ai";
  struct Case {
    const char* what;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases{
      {"a folder another account made in its place",
       [&] {
         fs::create_directories(app);
         ASSERT_EQ(::chown(app.c_str(), other->uid, other->gid), 0);
         ::chmod(app.c_str(), 0777);
       }},
      {"missing, below a folder another account's group may write",
       [&] {
         fs::create_directories(config);
         ASSERT_EQ(::chown(config.c_str(), ::getuid(), other->gid), 0);
         ::chmod(config.c_str(), 0775);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(config);
    c.arrange();
    auto got = acquire_login_lock({app, false}, 100ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "无法锁定本机登录状态");
    EXPECT_FALSE(fs::exists(fs::symlink_status(app / kLockFileName)));
  }
  EXPECT_FALSE(fs::exists(app));  // the last case: not made either

  fs::remove_all(config);
  const mode_t before = ::umask(002);
  auto held = acquire_login_lock({app, false});
  ::umask(before);
  ASSERT_TRUE(held) << held.error();
  for (const fs::path& made : {config, app})
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  EXPECT_EQ(fs::status(app / kLockFileName).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace quillmoth::account
