// The stops of the background services started so far, so that shutdown can end them
// newest first: a service is stopped before anything it was started on top of.
#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace quillmoth {

class StopList {
 public:
  // Adds the stop of a service that has just started.
  void push(std::function<void()> stop) {
    std::lock_guard lock(mutex_);
    stops_.push_back(std::move(stop));
  }
  // Runs every stop added so far, newest first, and forgets them; stops added while it
  // runs are run too. Must not be called from a service's own thread.
  void stop_all() {
    for (;;) {
      std::function<void()> stop;
      {
        std::lock_guard lock(mutex_);
        if (stops_.empty()) return;
        stop = std::move(stops_.back());
        stops_.pop_back();
      }
      if (stop) stop();
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> stops_;
};

}  // namespace quillmoth
