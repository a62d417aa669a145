// The one task store of the application behind the store lock: every user (inbox,
// commands, monitors, collectors) takes the lock around each store operation that writes.
// Reads that need no write of their own to go with them (the task list, the usage shown)
// go through a second connection behind a lock of its own, which reads the last commit
// while a writer holds the store: a collection storing a large history never holds them
// up. Its change signal moves with every task-list broadcast, so a service with nothing
// to watch can sleep until the tasks change.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/change_signal.h"
#include "store/task_store.h"

namespace quillmoth {

// The store lock is named "db" in lock-failure messages.
class CollectorState {
 public:
  explicit CollectorState(TaskStore store) : store_(std::move(store)) {
    // A store without a file of its own (tests' stores in memory) reads through the lock.
    if (auto reader = open_task_store_reader(store_)) reader_.emplace(std::move(*reader));
  }
  CollectorState(const CollectorState&) = delete;
  CollectorState& operator=(const CollectorState&) = delete;

  // Runs `fn` with the locked store and gives what it gives.
  template <class F>
  decltype(auto) with_store(F&& fn) {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(mutex_);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    return std::forward<F>(fn)(store_);
  }

  // Runs `fn`, which only reads, with the read connection (or, without one, as with_store
  // does) and gives what it gives. What it reads is the store as of the last commit.
  template <class F>
  decltype(auto) with_reader(F&& fn) {
    std::unique_lock lock(reader_mutex_);
    if (!reader_) {
      lock.unlock();
      return with_store(std::forward<F>(fn));
    }
    return std::forward<F>(fn)(*reader_);
  }

  // Runs `fn` with the locked store; when it gives a store, that one takes the held one's
  // place (the held one closes) and the read connection is opened anew to it. For a
  // store whose file went away while it was open (see store_relink.h).
  template <class F>
  bool replace_store(F&& fn) {
    waiting_.fetch_add(1, std::memory_order_relaxed);
    std::unique_lock lock(mutex_);
    waiting_.fetch_sub(1, std::memory_order_relaxed);
    std::optional<TaskStore> fresh = std::forward<F>(fn)(store_);
    if (!fresh) return false;
    std::unique_lock read_lock(reader_mutex_);
    reader_.reset();
    store_ = std::move(*fresh);
    if (auto reader = open_task_store_reader(store_)) reader_.emplace(std::move(*reader));
    return true;
  }

  // Whether a with_store call is waiting for the lock: a holder that works through a long
  // list (a collector's group of files) commits and lets it in rather than go on.
  bool store_wanted() const { return waiting_.load(std::memory_order_relaxed) > 0; }

  // Bumped after every change to the tasks that is announced (broadcast_task_list). Held
  // by shared pointer so a waiter may outlive the state.
  const std::shared_ptr<ChangeSignal>& task_changes() const { return task_changes_; }

 private:
  std::mutex mutex_;
  std::atomic<int> waiting_{0};
  TaskStore store_;
  std::mutex reader_mutex_;
  std::optional<TaskStore> reader_;
  std::shared_ptr<ChangeSignal> task_changes_ = std::make_shared<ChangeSignal>();
};

}  // namespace quillmoth
