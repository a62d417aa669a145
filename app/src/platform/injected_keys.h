// The keys this program is about to synthesise, so that the global key observer can
// tell them from the user's own typing (the desktop reports both alike).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>


namespace quillmoth::platform {

class InjectedKeys {
 public:
  using Clock = std::chrono::steady_clock;

  // Notes one key event before it is sent (`code` is the platform's key code).
  void expect(std::uint32_t code, bool down, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    pending_.push_back({code, down, now});
  }

  // True (and forgets it) when the observed event is one noted; notes older than two
  // seconds are dropped first, so a send that never arrived cannot hide a real key.
  bool consume(std::uint32_t code, bool down, Clock::time_point now = Clock::now()) {
    std::lock_guard lock(mutex_);
    while (!pending_.empty() && now - pending_.front().at > std::chrono::seconds(2)) pending_.pop_front();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      if (it->code == code && it->down == down) {
        pending_.erase(it);
        return true;
      }
    }
    return false;
  }

 private:
  struct Pending {
    std::uint32_t code;
    bool down;
    Clock::time_point at;
  };
  std::mutex mutex_;
  std::deque<Pending> pending_;
};

}  // namespace quillmoth::platform
