/*
 * Runs small system programs through the real launcher and checks what a caller sees: input that
 * arrives, exit codes, time-outs, kills and failed starts. Two helpers read /proc for what the
 * port itself does not report, namely ended children nobody has waited for and whether the reaper
 * thread exists. The last but one test combines them to follow children dropped while still
 * running.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/process.h"
#include "test_env.h"

namespace quillmoth::platform {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(LinuxProcess, FeedsStandardInputAndReportsExitStatus) {
  fs::path out = testing::test_root() / "out.txt";
  // The argument after the script becomes $0 in sh, so the path needs no quoting inside the
  // script. cat ends only at end of input, so close_stdin() has to come before the wait, or the
  // shell would never reach "exit 3".
  auto child = make_system_process_launcher()->start({"/bin/sh", {"-c", "cat > \"$0\"; exit 3", out.string()}, true});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE((*child)->write_stdin("hello"));
  (*child)->close_stdin();
  auto status = (*child)->wait_for(5s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(status->has_value());
  EXPECT_EQ(**status, 3);
  EXPECT_EQ(testing::read_file(out), "hello");
}

TEST(LinuxProcess, HungChildTimesOutAndCanBeKilled) {
  auto child = make_system_process_launcher()->start({"/bin/sleep", {"30"}, true});
  ASSERT_TRUE(child);
  auto t0 = std::chrono::steady_clock::now();
  auto status = (*child)->wait_for(200ms);
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  (*child)->kill();
  auto after = (*child)->wait_for(0ms);
  ASSERT_TRUE(after && after->has_value());
  // SIGKILL is signal 9, so the code is 128 + 9 = 137. kill() has already collected the status, so
  // this wait answers from the stored code even with a time-out of zero.
  EXPECT_EQ(**after, 128 + 9);
}

TEST(LinuxProcess, WritingToAChildThatClosedItsInputFailsWithoutASignal) {
  auto child = make_system_process_launcher()->start({"/bin/true", {}, true});
  ASSERT_TRUE(child);
  // Once the child has ended, no one holds the read end of the pipe, so the write below fails at
  // once instead of filling the pipe.
  ASSERT_TRUE((*child)->wait_for(5s));
  std::string big(1 << 20, 'x');
  EXPECT_FALSE((*child)->write_stdin(big));  // EPIPE, and this process is still alive
}

// Children of this process that ended and were not reaped.
int zombie_children() {
  int zombies = 0;
  for (auto& e : fs::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The process name stands in parentheses and may itself hold spaces or ')', so the fields are
    // counted from the last one: "12 (a) b) Z 7" leaves " Z 7", state Z and parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && state == 'Z' && ppid == ::getpid()) {
      ++zombies;
    }
  }
  return zombies;
}

bool reaper_thread_runs() {
  for (auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "comm");
    std::string name;
    std::getline(in, name);
    if (name == "qm-reap-child") return true;
  }
  return false;
}

TEST(LinuxProcess, ChildLetGoWhileRunningIsReapedAndTheReaperEndsWithTheLauncher) {
  auto launcher = make_system_process_launcher();
  for (int i = 0; i < 3; ++i) {
    auto child = launcher->start({"/bin/sleep", {"0.1"}, true});
    ASSERT_TRUE(child);
  }  // let go while running
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The thread names itself once it runs, which on a busy machine can take a moment.
  while (!reaper_thread_runs() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(reaper_thread_runs());
  std::this_thread::sleep_for(200ms);  // the children have ended by now
  while (zombie_children() > 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(zombie_children(), 0);
  // The children are gone, so the launcher holds the last reference to the reaper, whose
  // destructor stops the thread.
  launcher.reset();
  EXPECT_FALSE(reaper_thread_runs());
}

TEST(LinuxProcess, MissingProgramFailsToStart) {
  EXPECT_FALSE(make_system_process_launcher()->start({testing::test_root() / "no-such-program", {}, true}));
}

}  // namespace
}  // namespace quillmoth::platform
