// The session timers (arming, maximum duration, reset) behind one small port, so the
// session machine is driven by a clock the tests move instead of by sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace quillmoth::voice {

class TimerQueue {
 public:
  virtual ~TimerQueue() = default;
  // Runs `fn` once `delay` has passed (on the queue's own thread). Nothing is cancelled:
  // each timer decides when it fires whether it still applies.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

// Real time on one thread ("qm-voice-timer"); stopped and joined by stop() or the
// destructor, dropping timers that have not fired.
class ThreadTimerQueue final : public TimerQueue {
 public:
  ThreadTimerQueue();
  ~ThreadTimerQueue() override { stop(); }
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void stop();

 private:
  void run(std::stop_token stop);
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  std::jthread thread_;
};

// A clock that moves only in advance(): due timers fire in order on the caller's thread.
class ManualTimerQueue final : public TimerQueue {
 public:
  void after(std::chrono::milliseconds delay, std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    due_.emplace(now_ + delay, std::move(fn));
  }
  // Moves the clock by `d`, firing every timer that falls due on the way (also those that
  // firing timers add within the span).
  void advance(std::chrono::milliseconds d) {
    std::chrono::milliseconds end;
    {
      std::lock_guard lock(mutex_);
      end = now_ + d;
    }
    while (true) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mutex_);
        auto it = due_.begin();
        if (it == due_.end() || it->first > end) {
          now_ = end;
          return;
        }
        now_ = it->first;
        fn = std::move(it->second);
        due_.erase(it);
      }
      fn();
    }
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return due_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::milliseconds now_{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> due_;
};

}  // namespace quillmoth::voice
