// The queue between a directory watcher's thread and the thread of the service that
// handles its notices: the watcher pushes notices (errors included), the service waits for
// the next one until a deadline, its stop request, or for ever.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "base/change_notice.h"

namespace quillmoth {

class NoticeQueue {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Adds a notice; safe from any thread. Never blocks for long and has no size limit.
  void push(ChangeNotice notice) {
    {
      std::lock_guard lock(mutex_);
      notices_.push_back(std::move(notice));
    }
    ready_.notify_one();
  }

  // The next notice: waits until one is queued, `deadline` passes (none: no time limit)
  // or a stop is requested. None on a timeout or a stop; `stop.stop_requested()` tells
  // them apart.
  std::optional<ChangeNotice> pop(std::stop_token stop, std::optional<TimePoint> deadline) {
    std::unique_lock lock(mutex_);
    auto has_notice = [&] { return !notices_.empty(); };
    bool got = deadline ? ready_.wait_until(lock, stop, *deadline, has_notice) : ready_.wait(lock, stop, has_notice);
    if (!got) return std::nullopt;
    ChangeNotice notice = std::move(notices_.front());
    notices_.pop_front();
    return notice;
  }

  // The same with a deadline `timeout` from now.
  std::optional<ChangeNotice> pop_for(std::stop_token stop, std::chrono::milliseconds timeout) {
    return pop(std::move(stop), std::chrono::steady_clock::now() + timeout);
  }

  // A watcher callback that feeds `queue`; it holds the queue, not the queue's owner, so
  // a notice delivered while the owner stops reaches no freed memory.
  static ChangeCallback feeder(const std::shared_ptr<NoticeQueue>& queue) {
    return [queue](ChangeNotice notice) { queue->push(std::move(notice)); };
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<ChangeNotice> notices_;
};

}  // namespace quillmoth
