// Closures that run once a delay has passed, on one named thread of their own, so that
// short waits (a window shown 700 ms later, a re-anchor check 320 ms after the last move)
// need no thread each and end when their owner stops them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "base/service_thread.h"

namespace quillmoth {

class DelayedTasks {
 public:
  // `thread_name` names the thread for the system (15 bytes at most on Linux).
  explicit DelayedTasks(std::string thread_name = "quillmoth-delay");
  // stop().
  ~DelayedTasks();
  DelayedTasks(const DelayedTasks&) = delete;
  DelayedTasks& operator=(const DelayedTasks&) = delete;

  // Runs `task` on the thread once `delay` has passed, after the tasks due before it.
  // The thread starts with the first task. Dropped once stop() was called. Any thread.
  void run_after(std::chrono::milliseconds delay, std::function<void()> task);

  // Drops the tasks not yet run, lets a running one finish and joins the thread; later
  // tasks are dropped. Not from a task itself.
  void stop();

 private:
  void run(std::stop_token stop);

  const std::string thread_name_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> due_;
  bool stopped_ = false;
  ServiceThread thread_;
};

}  // namespace quillmoth
