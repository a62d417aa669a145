#include "base/task_pool.h"

#include <exception>

#include "base/service_thread.h"
#include "base/util/log.h"

namespace quillmoth {

TaskPool::TaskPool(size_t threads, std::string name, size_t max_threads, std::chrono::milliseconds idle_exit)
    : name_(std::move(name)), max_threads_(std::max(max_threads, std::max<size_t>(threads, 1))), idle_exit_(idle_exit) {
  if (threads == 0) threads = 1;
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < threads; ++i) spawn(true);
}

TaskPool::~TaskPool() {
  std::list<Worker> all;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // No worker starts once stopping; the ones alive finish the queue and end.
  {
    std::lock_guard lock(mutex_);
    all.splice(all.end(), workers_);
  }
  for (auto& w : all) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void TaskPool::spawn(bool permanent) {
  workers_.emplace_back();
  Worker* w = &workers_.back();
  ++live_;
  w->thread = std::thread([this, w, permanent, label = name_ + "-" + std::to_string(next_index_++)] {
    name_this_thread(label);
    run(w, permanent);
  });
}

void TaskPool::reap() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->finished) {
      // It set `finished` as its last step under the lock; joining only waits for its exit.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void TaskPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    reap();
    queue_.push_back(std::move(task));
    // Blocking tasks must not wait behind each other: every queued task gets a worker.
    if (queue_.size() > waiting_ && live_ < max_threads_ && !stopping_) spawn(false);
  }
  wake_.notify_one();
}

void TaskPool::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return queue_.empty() && running_ == 0; });
}

size_t TaskPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return live_;
}

void TaskPool::run(Worker* self, bool permanent) {
  std::unique_lock lock(mutex_);
  while (true) {
    ++waiting_;
    bool woke = true;
    if (permanent) wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    else woke = wake_.wait_for(lock, idle_exit_, [this] { return stopping_ || !queue_.empty(); });
    --waiting_;
    if (queue_.empty() && (stopping_ || !woke)) break;  // stopping with nothing left, or idle too long
    auto task = std::move(queue_.front());
    queue_.pop_front();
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
  --live_;
  // A worker that ends during the pool's life is joined by a later post; at the end the
  // destructor joins every one.
  if (!stopping_) self->finished = true;
}

}  // namespace quillmoth
