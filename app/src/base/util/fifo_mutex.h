// A mutex that serves its waiters in the order they asked (a ticket lock), for locks held
// across network calls where a late comer must not overtake those already waiting.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

namespace quillmoth {

class FifoMutex {
 public:
  // Waits for the lock; waiters are served first come, first served.
  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_++;
    turn_.wait(guard, [&] { return serving_ == ticket; });
  }

  // As lock(), but gives up (false, not locked) when `stop` is requested first. A waiter
  // that gives up passes its turn on, so those behind it are not held up.
  bool lock(std::stop_token stop) {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_++;
    if (turn_.wait(guard, stop, [&] { return serving_ == ticket; })) return true;
    abandoned_.push_back(ticket);
    skip_abandoned();
    turn_.notify_all();
    return false;
  }

  bool try_lock() {
    std::lock_guard guard(mutex_);
    if (serving_ != next_) return false;
    ++next_;
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(mutex_);
      ++serving_;
      skip_abandoned();
    }
    turn_.notify_all();
  }

 private:
  // Moves the turn past tickets whose waiters gave up.
  void skip_abandoned() {
    for (bool moved = true; moved;) {
      moved = false;
      for (auto it = abandoned_.begin(); it != abandoned_.end(); ++it) {
        if (*it == serving_) {
          abandoned_.erase(it);
          ++serving_;
          moved = true;
          break;
        }
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable_any turn_;
  std::uint64_t next_ = 0;
  std::uint64_t serving_ = 0;
  std::vector<std::uint64_t> abandoned_;
};

}  // namespace quillmoth
