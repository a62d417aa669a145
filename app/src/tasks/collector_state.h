// The one task store of the application behind the store lock: every user (inbox,
// commands, monitors, collectors) takes the lock around each store operation.
#pragma once

#include <mutex>
#include <utility>

#include "store/task_store.h"

namespace quillmoth {

// The store lock is named "db" in lock-failure messages.
class CollectorState {
 public:
  explicit CollectorState(TaskStore store) : store_(std::move(store)) {}
  CollectorState(const CollectorState&) = delete;
  CollectorState& operator=(const CollectorState&) = delete;

  // Runs `fn` with the locked store and gives what it gives.
  template <class F>
  decltype(auto) with_store(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(store_);
  }

 private:
  std::mutex mutex_;
  TaskStore store_;
};

}  // namespace quillmoth
