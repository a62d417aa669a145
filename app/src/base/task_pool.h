// The shared task pool: named worker threads that run the asynchronous commands and
// background refreshes, so none of them holds the main thread. Tasks may block (network
// calls, lock waits): when every worker is busy the pool starts another, up to a bound,
// and workers beyond the first ones end after a while without work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmoth {

class TaskPool {
 public:
  // Starts `threads` workers named "<name>-N" (cut to the 15 bytes Linux allows: keep the
  // name short, or the numbers are cut off and the workers look alike), which
  // stay for the pool's life; up to `max_threads` run when tasks wait for a free worker.
  explicit TaskPool(size_t threads = 4, std::string name = "qm-pool", size_t max_threads = 64,
                    std::chrono::milliseconds idle_exit = std::chrono::seconds(30));
  // Runs every task already queued, then joins the workers.
  ~TaskPool();

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task; it runs on a free worker, on a new one when none is free and the bound
  // allows, else when a worker becomes free. An exception escaping the task is caught and
  // logged, never allowed to end the worker.
  void post(std::function<void()> task);

  // Waits until the queue is empty and no task runs (tests, shutdown).
  void wait_idle();

  // Workers alive now (tests).
  size_t thread_count() const;

 private:
  struct Worker {
    std::thread thread;
    bool finished = false;
  };
  void spawn(bool permanent);  // with mutex_ held
  void run(Worker* self, bool permanent);
  void reap();  // with mutex_ held: joins workers that ended

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  size_t running_ = 0;
  size_t waiting_ = 0;  // workers waiting for a task
  size_t live_ = 0;
  bool stopping_ = false;
  std::string name_;
  size_t max_threads_;
  std::chrono::milliseconds idle_exit_;
  size_t next_index_ = 0;
  std::list<Worker> workers_;
};

}  // namespace quillmoth
