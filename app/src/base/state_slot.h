// Holders for values that one thread sets and others read: a shared state that is
// registered once and read by commands and services, and a plain value under a lock.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace quillmoth {

// One registered shared state: empty until registered. Safe from any thread.
template <class T>
class StateSlot {
 public:
  // Registers `value` (null empties the slot).
  void put(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // The registered state; null while none is.
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  // Empties the slot and gives what it held.
  std::shared_ptr<T> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(value_, nullptr);
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<T> value_;
};

// A value under a lock: readers get copies. Safe from any thread.
template <class T>
class Guarded {
 public:
  explicit Guarded(T initial = T()) : value_(std::move(initial)) {}
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace quillmoth
