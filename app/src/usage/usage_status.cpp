/*
 * Keeps the latest report of each usage source in a map behind one mutex and turns it into JSON.
 * Reports come in through update(); usage_collection_status() takes a copy through list() and
 * serializes it. Defaults for silent sources are made up at read time and not stored.
 */
#include "usage/usage_status.h"

#include "base/timestamps.h"
#include "ipc/event_table.h"

namespace quillmoth {

nlohmann::ordered_json serialize_usage_status_item(const UsageStatusItem& item) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["source"] = item.source;
  out["state"] = item.state;
  out["message"] = item.message;
  out["checkedAt"] = item.checked_at;
  return out;
}

void UsageStatus::update(std::string_view source, std::string_view state, std::string_view message) {
  bool changed = true;
  {
    std::lock_guard lock(mutex_);
    auto it = items_.find(source);
    // A first report finds no item and counts as a change; a repeat only renews the check time.
    if (it != items_.end()) changed = it->second.state != state || it->second.message != message;
    items_.insert_or_assign(std::string(source), UsageStatusItem{std::string(source), std::string(state),
                                                                 std::string(message), now_rfc3339_ms()});
  }
  // Emitted after the lock is released: a listener that called list() from the event would
  // otherwise lock the non-recursive mutex twice on one thread.
  if (changed && emit_) emit_(events::kUsageStatusUpdated);
}

std::vector<UsageStatusItem> UsageStatus::list() const {
  static constexpr std::string_view kSources[] = {"codex", "grok-cli", "marvis", "cursor", "antigravity"};
  std::vector<UsageStatusItem> out;
  std::lock_guard lock(mutex_);
  for (std::string_view s : kSources) {
    auto it = items_.find(s);
    if (it != items_.end()) {
      out.push_back(it->second);
    } else if (s == "cursor") {
      out.push_back({std::string(s), "unsupported", "个人版未提供用量接口", now_rfc3339_ms()});
    } else {
      out.push_back({std::string(s), "starting", "采集尚未就绪", now_rfc3339_ms()});
    }
  }
  return out;
}

nlohmann::ordered_json usage_collection_status(const UsageStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& item : status.list()) out.push_back(serialize_usage_status_item(item));
  return out;
}

}  // namespace quillmoth
