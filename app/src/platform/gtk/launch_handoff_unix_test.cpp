#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "platform/launch_handoff.h"
#include "foreign_listener.h"
#include "test_env.h"

namespace quillmoth::platform {
namespace {

namespace fs = std::filesystem;

// No runtime folder, and the temporary and cache folders given, until the end of the
// test (then as before).
class NoRuntimeFolder {
 public:
  NoRuntimeFolder(const fs::path& temp, const fs::path& cache) {
    for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR", "XDG_CACHE_HOME"}) {
      const char* v = std::getenv(name);
      kept_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("TMPDIR", temp.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  }
  NoRuntimeFolder(const NoRuntimeFolder&) = delete;
  NoRuntimeFolder& operator=(const NoRuntimeFolder&) = delete;
  ~NoRuntimeFolder() {
    for (const auto& [name, value] : kept_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> kept_;
};

struct Inbox {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Handoff> got;
  void push(Handoff h) {
    std::lock_guard l(m);
    got.push_back(std::move(h));
    cv.notify_all();
  }
  bool wait_for(std::size_t n) {
    std::unique_lock l(m);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

TEST(SingleInstance, ASecondLaunchHandsItsArgumentsToTheFirstAndExits) {
  auto dir = testing::test_root() / "run";
  Inbox inbox;
  auto first = claim_single_instance("ai.quillmoth.app", {}, [&](Handoff h) { inbox.push(std::move(h)); }, dir);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(first->guard);
  EXPECT_FALSE(first->forwarded);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto second = claim_single_instance("ai.quillmoth.app",
                                        {{"--settings", "quillmoth://auth/callback?code=1"}, "/home/u"}, nullptr, dir);
    ::_exit(second && second->forwarded && !second->guard ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(inbox.wait_for(1));
  EXPECT_EQ(inbox.got[0].args, (std::vector<std::string>{"--settings", "quillmoth://auth/callback?code=1"}));
  EXPECT_EQ(inbox.got[0].cwd, "/home/u");

  // When the first ends, the next launch becomes the first, despite the old socket file.
  first->guard.reset();
  auto next = claim_single_instance("ai.quillmoth.app", {}, nullptr, dir);
  ASSERT_TRUE(next) << next.error();
  EXPECT_TRUE(next->guard);
}

TEST(SingleInstance, RefusesAFolderThatIsNotPrivatelyOurs) {
  auto target = testing::test_root() / "elsewhere";
  std::filesystem::create_directories(target);
  auto link = testing::test_root() / "planted";
  std::filesystem::create_directory_symlink(target, link);
  EXPECT_FALSE(claim_single_instance("ai.quillmoth.app", {}, nullptr, link));
}

// Without a runtime folder the fixed name in the shared temporary folder can be taken
// first by someone else (another user's folder, or a link or file put there): the start
// is not stopped; the folder under the user's own cache folder serves, and a second
// launch finds the first there.
TEST(SingleInstance, AFixedTempNameTakenBySomeoneElseFallsBackToTheUsersOwnFolder) {
  const fs::path temp = testing::test_root() / "t";
  const fs::path own_cache = testing::test_root() / "c";
  fs::create_directories(temp);
  NoRuntimeFolder env(temp, own_cache);
  const std::string app = "qm-squat";
  const fs::path fixed = temp / (app + "-" + std::to_string(::getuid()));
  const fs::path fallback = own_cache / "quillmoth-ai" / "instance" / app;
  // A umask that lets the group write: every folder made on the way is still 0700.
  const mode_t umask_before = ::umask(002);
  enum class Squat { other_user, link, file };
  std::vector<Squat> squats{Squat::link, Squat::file};
  if (::geteuid() == 0) squats.insert(squats.begin(), Squat::other_user);
  for (Squat squat : squats) {
    SCOPED_TRACE(static_cast<int>(squat));
    fs::remove_all(fixed);
    fs::remove_all(own_cache);
    switch (squat) {
      case Squat::other_user:
        fs::create_directory(fixed);
        fs::permissions(fixed, fs::perms::all);
        ASSERT_EQ(::chown(fixed.c_str(), 65534, 65534), 0);
        break;
      case Squat::link:
        fs::create_directories(temp / "theirs");
        fs::create_directory_symlink(temp / "theirs", fixed);
        break;
      case Squat::file: testing::write_file(fixed, "taken"); break;
    }
    Inbox inbox;
    auto first = claim_single_instance(app, {}, [&](Handoff h) { inbox.push(std::move(h)); });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->guard);
    EXPECT_TRUE(fs::exists(fallback / "instance.sock"));
    for (const fs::path& made : {own_cache, own_cache / "quillmoth-ai", own_cache / "quillmoth-ai" / "instance", fallback})
      EXPECT_EQ(fs::symlink_status(made).permissions(), fs::perms::owner_all) << made;
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto second = claim_single_instance(app, {{"--settings"}, "/"}, nullptr);
      ::_exit(second && second->forwarded ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_TRUE(inbox.wait_for(1));
    // The squatter leaving does not split the instances: the folder in use stays the one.
    fs::remove_all(fixed);
    pid_t third = ::fork();
    ASSERT_GE(third, 0);
    if (third == 0) {
      auto again = claim_single_instance(app, {{"--settings"}, "/"}, nullptr);
      ::_exit(again && again->forwarded ? 0 : 1);
    }
    ASSERT_EQ(::waitpid(third, &status, 0), third);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(inbox.wait_for(2));
  }
  ::umask(umask_before);
}

// A link above the instance folder in the cache folder that another account put there
// (in the user's closed cache folder, or in one open to that account's group) could be
// switched to a folder of theirs, whose listener would then hear later launches: the
// folder is refused and nothing is made where the link points.
TEST(SingleInstance, AFallbackBehindALinkAnotherAccountControlsIsRefused) {
  QM_NEEDS_LOCAL_ACCOUNTS();
  testing::LocalAccounts accounts;
  auto other = accounts.add("o");
  ASSERT_TRUE(other);
  const fs::path temp = testing::test_root() / "t";
  const fs::path own_cache = testing::test_root() / "c";
  const fs::path theirs = testing::test_root() / "theirs";
  NoRuntimeFolder env(temp, own_cache);
  const std::string app = "qm-link";
  struct Case {
    const char* what;
    mode_t cache_mode;
    std::string refused_for;
  };
  const std::vector<Case> cases{
      {"their link in the user's closed cache folder", 0700,
       "路径中的链接 " + (own_cache / "quillmoth-ai").string() + " 属于其他用户"},
      {"their link in a cache folder their group may write", 0775, "上级文件夹 " + own_cache.string() + " "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : {temp, own_cache, theirs}) fs::remove_all(p);
    fs::create_directories(temp);
    testing::write_file(temp / (app + "-" + std::to_string(::getuid())), "taken");
    fs::create_directories(own_cache);
    ASSERT_EQ(::chown(own_cache.c_str(), ::getuid(), other->gid), 0);
    ASSERT_EQ(::chmod(own_cache.c_str(), c.cache_mode), 0);
    // The folder at the end is the user's own (as when the link points at the real one):
    // only what is above it is theirs.
    fs::create_directories(theirs / "instance" / app);
    ::chmod((theirs / "instance" / app).c_str(), 0700);
    for (const fs::path& p : {theirs, theirs / "instance"}) ASSERT_EQ(::chown(p.c_str(), other->uid, other->gid), 0);
    fs::create_directory_symlink(theirs, own_cache / "quillmoth-ai");
    ASSERT_EQ(::lchown((own_cache / "quillmoth-ai").c_str(), other->uid, other->gid), 0);

    auto claim = claim_single_instance(app, {{"quillmoth://authorize?code=SECRET"}, "/"}, nullptr);
    ASSERT_FALSE(claim);
    EXPECT_EQ(claim.error().kind(), ErrorKind::refused);
    EXPECT_NE(claim.error().text().find(c.refused_for), std::string::npos) << claim.error().text();
    EXPECT_TRUE(fs::is_empty(theirs / "instance" / app));
  }
}

// Another account listening at the instance socket, with the instance lock held so that
// this launch is not the first, hears none of the launch's arguments (a sign-in code
// among them): the claim fails, refused, and names the listener's account.
TEST(SingleInstance, AListenerOfAnotherAccountHearsNothing) {
  QM_NEEDS_LOCAL_ACCOUNTS();
  testing::LocalAccounts accounts;
  auto other = accounts.add("l");
  ASSERT_TRUE(other);
  const fs::path dir = testing::test_root() / "run";
  fs::create_directory(dir);
  // The other account may reach the folder to listen in it (the claim closes it again).
  ::chmod(testing::test_root().c_str(), 0711);
  ::chmod(dir.c_str(), 0777);
  testing::ForeignListener listener(*other, dir);
  ASSERT_TRUE(listener.listening());

  auto claim = claim_single_instance("qm-listen", {{"quillmoth://authorize?code=SECRET-1"}, "/"}, nullptr, dir);
  const int heard = listener.stop();
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error().kind(), ErrorKind::refused);
  EXPECT_NE(claim.error().text().find("另一个用户（uid " + std::to_string(other->uid) + "）"), std::string::npos)
      << claim.error().text();
  EXPECT_EQ(heard, 0);
}

TEST(SingleInstance, DeepLinksAreFoundByScheme) {
  std::vector<std::string> args{"--settings", "QuillMoth://auth?x=1", "quillmoth:", "https://x", "quillmothx://y",
                                "quillmoth://second"};
  EXPECT_EQ(deep_links_in(args, {"quillmoth"}), (std::vector<std::string>{"QuillMoth://auth?x=1", "quillmoth://second"}));
}

}  // namespace
}  // namespace quillmoth::platform
