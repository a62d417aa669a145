/*
 * Checks, by counting destructor runs in shared state, that FreeingThread destroys items on its
 * own thread while it lives and empties its queue before its destructor returns.
 */
#include "base/util/freeing_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace quillmoth {
namespace {

// Records where and whether it was destroyed.
struct Tracked {
  struct Seen {
    std::atomic<int> destroyed{0};
    std::atomic<bool> on_caller{false};
  };
  std::shared_ptr<Seen> seen;
  std::thread::id caller;
  ~Tracked() {
    if (!seen) return;  // moved from
    if (std::this_thread::get_id() == caller) seen->on_caller = true;
    ++seen->destroyed;
  }
  Tracked(std::shared_ptr<Seen> s) : seen(std::move(s)), caller(std::this_thread::get_id()) {}
  // Moving leaves the source's seen empty, so the shells left by a hand-over or by a growing
  // vector are not counted.
  Tracked(Tracked&&) = default;
  Tracked& operator=(Tracked&&) = default;
};

TEST(FreeingThread, DestroysWhatItIsHandedOnItsOwnThreadAndTheRestBeforeItEnds) {
  auto seen = std::make_shared<Tracked::Seen>();
  {
    FreeingThread<Tracked> freeing("qm-test-free");
    freeing.hand_over(Tracked(seen));
    // The deadline turns a worker that never frees anything into a failed check instead of a hang.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen->destroyed < 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(seen->destroyed, 1);  // without waiting for the end
    for (int i = 0; i < 1000; ++i) freeing.hand_over(Tracked(seen));
  }
  // One item from the first phase plus the 1000 queued just before the scope closed.
  EXPECT_EQ(seen->destroyed, 1001);  // nothing left behind once it ends
  EXPECT_FALSE(seen->on_caller);
}

}  // namespace
}  // namespace quillmoth
