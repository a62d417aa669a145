/*
 * Keeps closures in a map ordered by due time while one thread sleeps until the first is due,
 * takes it out and runs it. run_after fills the map and starts that thread when it is not running;
 * stop sets a flag and empties the map before joining. One mutex guards map and flag.
 */
#include "base/delayed_tasks.h"

#include "base/service_thread.h"

namespace quillmoth {

DelayedTasks::DelayedTasks(std::string thread_name) : thread_name_(std::move(thread_name)) {}

DelayedTasks::~DelayedTasks() { stop(); }

void DelayedTasks::run_after(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (stopped_) return;
  due_.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  if (!thread_.running() && !thread_.start(thread_name_, [this](std::stop_token stop) { run(stop); })) {
    due_.clear();  // without a thread nothing can run; the task is dropped
    return;
  }
  wake_.notify_one();
}

void DelayedTasks::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    due_.clear();
  }
  thread_.stop();
}

void DelayedTasks::run(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (due_.empty()) {
      wake_.wait(lock, stop, [this] { return !due_.empty(); });
      continue;
    }
    auto first = due_.begin();
    if (first->first > std::chrono::steady_clock::now()) {
      auto at = first->first;
      // Wakes early only for an emptied map or an earlier task: with one due in 60 ms, adding one
      // due in 20 ms restarts the loop.
      wake_.wait_until(lock, stop, at, [this, at] { return due_.empty() || due_.begin()->first < at; });
      continue;
    }
    auto task = std::move(first->second);
    due_.erase(first);
    // Unlocked while the task runs, so the task may itself call run_after.
    lock.unlock();
    task();
    lock.lock();
  }
}

}  // namespace quillmoth
