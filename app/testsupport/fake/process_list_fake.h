// A process list for tests: fixed entries, or a failure to take the list, and a count of
// how often it was taken.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "platform/process_list.h"

namespace quillmoth::platform {

class FakeProcessList final : public ProcessList {
 public:
  void set(std::vector<ProcessEntry> entries) {
    std::lock_guard lock(mutex_);
    entries_ = std::move(entries);
  }
  void set_error(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  int walks() const { return walks_.load(); }

  Result<bool> find(const std::function<bool(const ProcessEntry&)>& wanted) const override {
    walks_.fetch_add(1);
    std::vector<ProcessEntry> entries;
    {
      std::lock_guard lock(mutex_);
      if (error_) return fail(*error_);
      entries = entries_;
    }
    for (const ProcessEntry& e : entries) {
      if (wanted(e)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ProcessEntry> entries_;
  std::optional<std::string> error_;
  mutable std::atomic<int> walks_{0};
};

}  // namespace quillmoth::platform
