/*
 * Queues tasks out of due order on a live delay thread, polls until the three short ones have run,
 * then stops it with a long one still pending. The record of what ran is shared with that thread,
 * so a mutex guards it.
 */
#include "base/delayed_tasks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace quillmoth {
namespace {
using namespace std::chrono_literals;

TEST(DelayedTasks, RunInDueOrderAndStopDropsWhatIsNotDue) {
  DelayedTasks later("quillmoth-test");
  std::mutex m;
  std::vector<int> ran;
  auto record = [&](int n) {
    return [&, n] {
      std::lock_guard lock(m);
      ran.push_back(n);
    };
  };
  later.run_after(60ms, record(3));
  later.run_after(20ms, record(2));
  later.run_after(0ms, record(1));
  later.run_after(10s, record(9));  // never due before the stop
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    {
      std::lock_guard lock(m);
      // The 5 s limit turns a task that never runs into a failed comparison below instead of a
      // hang.
      if (ran.size() == 3 || std::chrono::steady_clock::now() > deadline) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  const auto t0 = std::chrono::steady_clock::now();
  later.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // the long delay is not waited out
  later.run_after(0ms, record(10));                     // dropped after the stop
  // Gives task 10 time to show up in the record if it had been accepted.
  std::this_thread::sleep_for(20ms);
  std::lock_guard lock(m);
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

}  // namespace
}  // namespace quillmoth
