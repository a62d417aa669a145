#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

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

TEST(SingleInstance, DeepLinksAreFoundByScheme) {
  std::vector<std::string> args{"--settings", "QuillMoth://auth?x=1", "quillmoth:", "https://x", "quillmothx://y",
                                "quillmoth://second"};
  EXPECT_EQ(deep_links_in(args, {"quillmoth"}), (std::vector<std::string>{"QuillMoth://auth?x=1", "quillmoth://second"}));
}

}  // namespace
}  // namespace quillmoth::platform
