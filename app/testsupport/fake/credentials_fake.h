// In-memory secrets for tests: a map of targets, failures to order, and a count of calls.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

#include "platform/credentials.h"

namespace quillmoth::platform {

class FakeCredentialStore final : public CredentialStore {
 public:
  // The next calls of that kind fail with the text (until cleared); `throws` makes them
  // throw instead, as a store that broke down would.
  std::optional<std::string> fail_load, fail_save, fail_remove;
  bool throws = false;

  Result<std::optional<std::string>> load(const std::string& target) override {
    std::lock_guard lock(mutex_);
    ++loads;
    if (throws) throw std::runtime_error("credential store broke down");
    if (fail_load) return fail(*fail_load);
    auto it = items_.find(target);
    if (it == items_.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status save(const std::string& target, std::string_view label, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    ++saves;
    if (throws) throw std::runtime_error("credential store broke down");
    if (fail_save) return fail(*fail_save);
    items_[target] = std::string(secret);
    labels_[target] = std::string(label);
    return {};
  }
  Status remove(const std::string& target) override {
    std::lock_guard lock(mutex_);
    ++removes;
    if (throws) throw std::runtime_error("credential store broke down");
    if (fail_remove) return fail(*fail_remove);
    items_.erase(target);
    return {};
  }

  // Test access to what is stored, bypassing the counters and failures.
  void put(const std::string& target, std::string secret) {
    std::lock_guard lock(mutex_);
    items_[target] = std::move(secret);
  }
  std::optional<std::string> get(const std::string& target) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(target);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

  std::atomic<int> loads{0}, saves{0}, removes{0};

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> items_;
  std::map<std::string, std::string> labels_;
};

}  // namespace quillmoth::platform
