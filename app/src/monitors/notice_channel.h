// The unbounded queue between a directory watcher's thread and a monitor thread: the
// watcher pushes every notice, the monitor takes them one at a time, waiting at most
// until its next tick.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "platform/directory_watcher.h"

namespace quillmoth::monitors {

class NoticeChannel {
 public:
  // Adds a notice; any thread.
  void push(platform::ChangeNotice notice) {
    {
      std::lock_guard lock(mutex_);
      notices_.push_back(std::move(notice));
    }
    ready_.notify_one();
  }

  // The oldest notice, waiting for one at most `timeout`; none when the time ran out or
  // a stop was asked for.
  std::optional<platform::ChangeNotice> take(std::stop_token stop, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, stop, timeout, [&] { return !notices_.empty(); })) return std::nullopt;
    platform::ChangeNotice notice = std::move(notices_.front());
    notices_.pop_front();
    return notice;
  }

  // A watcher callback that feeds this channel; it holds the channel, not its owner.
  static platform::ChangeCallback feeder(const std::shared_ptr<NoticeChannel>& channel) {
    return [channel](platform::ChangeNotice notice) { channel->push(std::move(notice)); };
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<platform::ChangeNotice> notices_;
};

// Names the calling thread; the system keeps the first 15 bytes of `name`.
void name_this_thread(std::string_view name);

}  // namespace quillmoth::monitors
