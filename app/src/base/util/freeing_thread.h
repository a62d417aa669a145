// A thread that destroys what it is handed, for a thread whose own time is what a long
// job waits on: the many small blocks of a parsed batch (each record's texts) are given
// back to the allocator here, beside it, instead of between its writes.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/service_thread.h"

namespace quillmoth {

template <class T>
class FreeingThread {
 public:
  // Names the thread `name`; without a thread (the system refused one) everything handed
  // over is destroyed at once, in the caller's thread.
  explicit FreeingThread(std::string_view name) {
    try {
      thread_ = std::jthread([this, name = std::string(name)](std::stop_token stop) {
        name_this_thread(name);
        run(stop);
      });
    } catch (const std::system_error&) {
      thread_ = std::jthread();
    }
  }
  // What is still waiting is destroyed before this returns.
  ~FreeingThread() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  FreeingThread(const FreeingThread&) = delete;
  FreeingThread& operator=(const FreeingThread&) = delete;

  void hand_over(T item) {
    if (!thread_.joinable()) return;  // `item` goes here
    {
      std::lock_guard lock(mutex_);
      waiting_.push_back(std::move(item));
    }
    wake_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, stop, [&] { return !waiting_.empty(); });
      if (waiting_.empty()) return;  // stopped, nothing left
      std::vector<T> batch = std::exchange(waiting_, {});
      lock.unlock();
      batch.clear();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<T> waiting_;
  std::jthread thread_;  // last: stopped and joined before the rest goes
};

}  // namespace quillmoth
