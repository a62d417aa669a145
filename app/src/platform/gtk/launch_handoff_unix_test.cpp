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
#include "test_env.h"

namespace quillmoth::platform {
namespace {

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
  namespace fs = std::filesystem;
  const auto keep = [](const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto runtime = keep("XDG_RUNTIME_DIR"), tmpdir = keep("TMPDIR"), cache = keep("XDG_CACHE_HOME");
  const fs::path temp = testing::test_root() / "t";
  const fs::path own_cache = testing::test_root() / "c";
  fs::create_directories(temp);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", temp.c_str(), 1);
  ::setenv("XDG_CACHE_HOME", own_cache.c_str(), 1);
  const std::string app = "qm-squat";
  const fs::path fixed = temp / (app + "-" + std::to_string(::getuid()));
  const fs::path fallback = own_cache / "quillmoth-ai" / "instance" / app;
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
    EXPECT_EQ(fs::status(fallback).permissions(), fs::perms::owner_all);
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
  const auto put_back = [](const char* name, const std::optional<std::string>& v) {
    if (v) ::setenv(name, v->c_str(), 1);
    else ::unsetenv(name);
  };
  put_back("XDG_RUNTIME_DIR", runtime);
  put_back("TMPDIR", tmpdir);
  put_back("XDG_CACHE_HOME", cache);
}

TEST(SingleInstance, DeepLinksAreFoundByScheme) {
  std::vector<std::string> args{"--settings", "QuillMoth://auth?x=1", "quillmoth:", "https://x", "quillmothx://y",
                                "quillmoth://second"};
  EXPECT_EQ(deep_links_in(args, {"quillmoth"}), (std::vector<std::string>{"QuillMoth://auth?x=1", "quillmoth://second"}));
}

}  // namespace
}  // namespace quillmoth::platform
