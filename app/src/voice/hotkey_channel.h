// The bounded hand-over of hotkey events from the keyboard hook to the voice dispatcher:
// the hook only ever tries to send and drops the event when the channel is full or closed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

#include "voice/hotkey_events.h"

namespace quillmoth::voice {

class HotkeyChannel {
 public:
  static constexpr std::size_t kCapacity = 128;

  // Queues the event unless 128 are unread or the channel is closed; never waits for
  // the receiver. Gives whether it was queued.
  bool try_send(HotkeyEvent event) {
    {
      std::lock_guard lock(mutex_);
      if (closed_ || queue_.size() >= kCapacity) return false;
      queue_.push_back(std::move(event));
    }
    ready_.notify_one();
    return true;
  }

  // The next event, waiting for one; none once the channel is closed and drained.
  std::optional<HotkeyEvent> receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    HotkeyEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }

  // The same, also ending with none once `stop` is requested.
  std::optional<HotkeyEvent> receive(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    HotkeyEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }

  // The next event if one is queued, without waiting.
  std::optional<HotkeyEvent> try_receive() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    HotkeyEvent e = std::move(queue_.front());
    queue_.pop_front();
    return e;
  }

  // Ends the channel: later sends are dropped, a waiting receiver wakes up.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<HotkeyEvent> queue_;
  bool closed_ = false;
};

}  // namespace quillmoth::voice
