// The shared task pool: a fixed set of named worker threads that run the asynchronous
// commands and background refreshes, so none of them holds the main thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmoth {

class TaskPool {
 public:
  // Starts `threads` workers named "<name>-N" (cut to the 15 bytes Linux allows).
  explicit TaskPool(size_t threads = 4, std::string name = "quillmoth-pool");
  // Runs every task already queued, then joins the workers.
  ~TaskPool();

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; it runs on one of the workers. An exception escaping the task is
  // caught and logged, never allowed to end the worker.
  void post(std::function<void()> task);

  // Waits until the queue is empty and no task runs (tests, shutdown).
  void wait_idle();

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

// Names the calling thread (at most 15 bytes are kept).
void set_current_thread_name(const std::string& name);

}  // namespace quillmoth
