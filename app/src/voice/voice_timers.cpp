/*
 * Runs callbacks at their due time on one worker thread: after() files each under a steady-clock
 * deadline and run() sleeps until the earliest. Both work on the same map under one mutex.
 */
#include "voice/voice_timers.h"

#include "base/service_thread.h"

namespace quillmoth::voice {

ThreadTimerQueue::ThreadTimerQueue() : thread_([this](std::stop_token s) { run(s); }) {}

void ThreadTimerQueue::after(std::chrono::milliseconds delay, std::function<void()> fn) {
  {
    std::lock_guard lock(mutex_);
    due_.emplace(std::chrono::steady_clock::now() + delay, std::move(fn));
  }
  changed_.notify_all();
}

void ThreadTimerQueue::stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  changed_.notify_all();
  thread_.join();
  std::lock_guard lock(mutex_);
  due_.clear();
}

void ThreadTimerQueue::run(std::stop_token stop) {
  name_this_thread("qm-voice-timer");
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      changed_.wait(lock, stop, [&] { return !due_.empty(); });
      continue;
    }
    const auto when = due_.begin()->first;
    if (std::chrono::steady_clock::now() < when) {
      // Apart from the deadline and a stop request, only a timer due before `when` ends this wait;
      // the loop then reads the front again.
      changed_.wait_until(lock, stop, when, [&] { return !due_.empty() && due_.begin()->first < when; });
      continue;
    }
    auto fn = std::move(due_.begin()->second);
    due_.erase(due_.begin());
    // Released during the call so that the callback can itself call after(), which takes the same
    // mutex.
    lock.unlock();
    fn();
    lock.lock();
  }
}

}  // namespace quillmoth::voice
