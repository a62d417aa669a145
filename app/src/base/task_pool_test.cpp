#include "base/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace quillmoth {
namespace {

using namespace std::chrono_literals;

TEST(TaskPool, BlockingTasksDoNotStarveLaterOnes) {
  TaskPool pool(2, "quillmoth-test", 16, 100ms);
  // Ten tasks that can only finish together: they need ten workers at once.
  std::latch all_started(10);
  std::atomic<int> done{0};
  for (int i = 0; i < 10; ++i) {
    pool.post([&] {
      all_started.count_down();
      all_started.wait();
      ++done;
    });
  }
  pool.wait_idle();
  EXPECT_EQ(done.load(), 10);
  EXPECT_GE(pool.thread_count(), 10u);
  // The extra workers end after a while without work; the first two stay.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (pool.thread_count() > 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.thread_count(), 2u);
  // And it still serves.
  pool.post([&] { ++done; });
  pool.wait_idle();
  EXPECT_EQ(done.load(), 11);
}

TEST(TaskPool, BoundedPoolQueuesTheRest) {
  TaskPool pool(1, "quillmoth-test", 2, 1s);
  std::atomic<int> concurrent{0}, most{0}, done{0};
  for (int i = 0; i < 6; ++i) {
    pool.post([&] {
      int now = ++concurrent;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      std::this_thread::sleep_for(20ms);
      --concurrent;
      ++done;
    });
  }
  pool.wait_idle();
  EXPECT_EQ(done.load(), 6);
  EXPECT_LE(most.load(), 2);
}

}  // namespace
}  // namespace quillmoth
