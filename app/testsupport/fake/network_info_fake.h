// A scripted network for tests: a fixed connection profile and per-URL probe outcomes,
// with every probed address recorded.
#pragma once

#include <map>
#include <mutex>

#include "platform/network_info.h"

namespace quillmoth::platform {

class FakeNetworkInfo final : public NetworkInfo {
 public:
  Result<ConnectionProfile> profile = ConnectionProfile{"ethernet", "internet"};
  std::map<std::string, ProbeOutcome> outcomes;  // by URL; unlisted URLs are unreachable

  Result<ConnectionProfile> connection() override { return profile; }
  ProbeOutcome probe_head(const ProbeTarget& target, std::chrono::milliseconds) override {
    std::lock_guard lock(mutex_);
    probed_.push_back(target.url);
    auto it = outcomes.find(target.url);
    return it == outcomes.end() ? ProbeOutcome{} : it->second;
  }
  std::vector<std::string> probed() const {
    std::lock_guard lock(mutex_);
    return probed_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> probed_;
};

}  // namespace quillmoth::platform
