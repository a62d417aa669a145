#include "platform/process_image.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace quillmoth::platform {
namespace {

using namespace std::chrono_literals;

// A child of this process that ends after `life` (or, with zero, waits to be killed).
pid_t start_child(std::chrono::milliseconds life) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (life.count() == 0) {
      for (;;) ::pause();
    }
    ::usleep(static_cast<useconds_t>(life.count() * 1000));
    ::_exit(0);
  }
  return pid;
}

// Whether `pid` is gone altogether: no longer running and not left as a zombie.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  return reaped(pid);
}

TEST(InheritedChildren, NothingToWaitForWithoutAUsableList) {
  ::unsetenv(kInheritedChildrenVariable);
  InheritedChildren none = reap_inherited_children();
  EXPECT_EQ(none.count, 0);
  EXPECT_FALSE(none.reaper.joinable());
  for (const char* list : {"", ",", "abc,-4,0,12x"}) {
    ::setenv(kInheritedChildrenVariable, list, 1);
    InheritedChildren junk = reap_inherited_children();
    EXPECT_EQ(junk.count, 0) << list;
    EXPECT_FALSE(junk.reaper.joinable()) << list;
    EXPECT_EQ(std::getenv(kInheritedChildrenVariable), nullptr) << list;
  }
}

TEST(InheritedChildren, ReapsEveryListedChildAsItEndsThenEndsOnItsOwn) {
  pid_t quick = start_child(10ms);
  pid_t later = start_child(0ms);
  ASSERT_GT(quick, 0);
  ASSERT_GT(later, 0);
  // Entries that name no child of this process are skipped over or dropped.
  std::string list = std::to_string(quick) + ",junk," + std::to_string(later) + ",1";
  ::setenv(kInheritedChildrenVariable, list.c_str(), 1);
  InheritedChildren inherited = reap_inherited_children();
  EXPECT_EQ(inherited.count, 3);
  EXPECT_EQ(std::getenv(kInheritedChildrenVariable), nullptr);  // this image's own children are not for it
  ASSERT_TRUE(inherited.reaper.joinable());
  EXPECT_TRUE(reaped_within(quick, 5s));
  EXPECT_FALSE(reaped(later));  // still running
  ::kill(later, SIGTERM);
  EXPECT_TRUE(reaped_within(later, 5s));
  inherited.reaper.join();  // with nothing left it has ended without being asked
}

TEST(InheritedChildren, StoppingWhileAChildStillRunsReturnsPromptlyAndLeavesIt) {
  pid_t running = start_child(0ms);
  ASSERT_GT(running, 0);
  ::setenv(kInheritedChildrenVariable, std::to_string(running).c_str(), 1);
  {
    InheritedChildren inherited = reap_inherited_children();
    EXPECT_EQ(inherited.count, 1);
    std::this_thread::sleep_for(150ms);  // past a poll or so
    const auto asked = std::chrono::steady_clock::now();
    inherited.reaper.request_stop();
    inherited.reaper.join();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(running, &status, WNOHANG), 0);  // not reaped: still there for its owner
  ::kill(running, SIGKILL);
  EXPECT_EQ(::waitpid(running, &status, 0), running);
}

}  // namespace
}  // namespace quillmoth::platform
