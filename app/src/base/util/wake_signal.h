// A wake-up for one waiter that is kept when nobody waits: a notify finds the waiter, or
// ends its next wait at once; several notifies in a row count as one.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>

namespace quillmoth {

class WakeSignal {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      pending_ = true;
    }
    cv_.notify_all();
  }

  // Waits until notified (true, the notice is used up), until `deadline` passes or `stop`
  // is requested (false). Without a deadline only a notice or the stop ends the wait.
  bool wait(std::optional<std::chrono::steady_clock::time_point> deadline, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    auto ready = [&] { return pending_; };
    bool woke = deadline ? cv_.wait_until(lock, stop, *deadline, ready) : cv_.wait(lock, stop, ready);
    if (!woke) return false;
    pending_ = false;
    return true;
  }

  // Whether a notice waits (tests).
  bool pending() const {
    std::lock_guard lock(mutex_);
    return pending_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

}  // namespace quillmoth
