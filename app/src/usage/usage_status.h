// The per-source usage collection status: one item per source with a state word, a
// message and the time of the last check, announced with "usage-status-updated".
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quillmoth {

struct UsageStatusItem {
  std::string source;
  std::string state;
  std::string message;
  std::string checked_at;  // RFC 3339 UTC with milliseconds and "Z"
};

// {"source","state","message","checkedAt"} in this order.
nlohmann::ordered_json serialize_usage_status_item(const UsageStatusItem& item);

class UsageStatus {
 public:
  // `emit` sends a front-end event with a null payload; it may be empty.
  explicit UsageStatus(std::function<void(std::string_view)> emit = {}) : emit_(std::move(emit)) {}

  // Sets a source's item (the check time always moves on); emits "usage-status-updated"
  // when the state or the message differs from the stored item. Any thread.
  void update(std::string_view source, std::string_view state, std::string_view message);

  // The five listed sources in order (codex, grok-cli, marvis, cursor, antigravity), a
  // default item with the current time for a source that has not reported.
  std::vector<UsageStatusItem> list() const;

 private:
  std::function<void(std::string_view)> emit_;
  mutable std::mutex mutex_;
  std::map<std::string, UsageStatusItem, std::less<>> items_;
};

// The command body of "usage_collection_status": the list as a JSON array.
nlohmann::ordered_json usage_collection_status(const UsageStatus& status);

// update() on a status that may not be registered (null): then nothing happens.
inline void update_usage_status(UsageStatus* status, std::string_view source, std::string_view state,
                                std::string_view message) {
  if (status) status->update(source, state, message);
}

}  // namespace quillmoth
