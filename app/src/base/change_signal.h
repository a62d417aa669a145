// A count of changes that threads can sleep on: a producer bumps it after every change, a
// waiter remembers the count it has seen and sleeps until the count moves past it, so a
// change made between the waiter's look and its wait is never missed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quillmoth {

class ChangeSignal {
 public:
  std::uint64_t count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

  // One change more; wakes every waiter. Safe from any thread.
  void bump() {
    {
      std::lock_guard lock(mutex_);
      ++count_;
    }
    changed_.notify_all();
  }

  // Sleeps until the count differs from `seen`, `timeout` passes (none: no limit) or a
  // stop is requested. True when the count moved.
  bool wait_past(const std::stop_token& stop, std::uint64_t seen,
                 std::optional<std::chrono::milliseconds> timeout = std::nullopt) const {
    std::unique_lock lock(mutex_);
    auto moved = [&] { return count_ != seen; };
    if (timeout) return changed_.wait_for(lock, stop, *timeout, moved);
    return changed_.wait(lock, stop, moved);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::uint64_t count_ = 0;
};

}  // namespace quillmoth
