/*
 * Runs queued functions on a fixed set of threads that share one mutex, a queue and a count of
 * running tasks. post appends and wakes one worker; run takes the oldest task and releases the
 * lock while it executes. The destructor sets the stop flag, and workers leave only once the queue
 * is empty.
 */
#include "task_pool.h"

#include <pthread.h>

#include <exception>

#include "util/log.h"

namespace quillmoth {

void set_current_thread_name(const std::string& name) {
  // Linux allows 16 bytes with the terminator and rejects a longer name outright.
  std::string cut = name.substr(0, 15);
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

TaskPool::TaskPool(size_t threads, std::string name) {
  // With no worker the queue would never drain and wait_idle would block forever.
  if (threads == 0) threads = 1;
  for (size_t i = 0; i < threads; ++i) {
    workers_.emplace_back([this, label = name + "-" + std::to_string(i)] {
      set_current_thread_name(label);
      run();
    });
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

void TaskPool::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping with nothing left
    auto task = std::move(queue_.front());
    queue_.pop_front();
    // Counted under the same lock as the pop, so wait_idle cannot see an empty queue and miss this
    // task.
    ++running_;
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::error("task_pool", "background task failed", {{"error", e.what()}});
    } catch (...) {
      log::error("task_pool", "background task failed", {{"error", "unknown exception"}});
    }
    lock.lock();
    --running_;
    if (queue_.empty() && running_ == 0) idle_.notify_all();
  }
}

}  // namespace quillmoth
