// The one task store of the application behind the store lock: every user (inbox,
// commands, monitors, collectors) takes the lock around each store operation. Its change
// signal moves with every task-list broadcast, so a service with nothing to watch can
// sleep until the tasks change.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "base/change_signal.h"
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

  // Bumped after every change to the tasks that is announced (broadcast_task_list). Held
  // by shared pointer so a waiter may outlive the state.
  const std::shared_ptr<ChangeSignal>& task_changes() const { return task_changes_; }

 private:
  std::mutex mutex_;
  TaskStore store_;
  std::shared_ptr<ChangeSignal> task_changes_ = std::make_shared<ChangeSignal>();
};

}  // namespace quillmoth
