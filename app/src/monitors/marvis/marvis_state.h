// What the Marvis reader keeps between passes over Marvis's "data.db" (titles waiting for
// their run, running runs, last approval statuses, the two watermarks) and the record of
// rows it passed over, so each is logged once.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tasks/task_event.h"
#include "usage/usage_records.h"

namespace quillmoth::monitors {

inline constexpr std::string_view kMarvisLogTarget = "marvis_monitor";
inline constexpr std::string_view kMarvisDefaultTitle = "Marvis 任务";

// A run the monitor holds to be running.
struct MarvisRun {
  std::string conversation_id;
  std::string title;       // never empty
  std::string started_at;  // normalised time of its start row
  bool progress_sent = false;
};

struct MarvisMonitorState {
  std::unordered_map<std::string, std::string> pending_titles;   // response id → title
  std::unordered_map<std::string, MarvisRun> running_runs;       // response id → run
  std::unordered_map<std::string, std::string> approval_statuses;  // approval id → status
  // How often each (approval id, status) has been entered during this run, so a request
  // that goes back to a status it had before makes an event of its own.
  std::unordered_map<std::string, std::uint32_t> approval_entries;
  std::int64_t event_watermark = 0;
  std::int64_t usage_watermark = 0;
  bool bootstrapped = false;
};

// One task event of a pass before it becomes a TaskEvent.
struct MarvisLifecycleEvent {
  std::string event_id;  // without the monitor's prefix
  std::string task_id;   // the response id
  std::string conversation_id;
  std::string title;
  std::string occurred_at;
  std::optional<std::string> summary;
  TaskEventKind kind = TaskEventKind::started;
};

// What one pass found.
struct MarvisChanges {
  std::vector<MarvisLifecycleEvent> events;
  std::vector<UsageRecord> usage;
};

// Rows of Marvis's tables that a pass passed over because a value it needs is missing or
// of another kind. Each row is logged once ("Marvis row skipped", warning, with table,
// row and error) for the life of the monitor, however often a pass meets it again.
class MarvisSkippedRows {
 public:
  void report(std::string_view table, std::string_view row, std::string_view error);
  std::size_t size() const { return seen_.size(); }

 private:
  std::set<std::pair<std::string, std::string>> seen_;
};

}  // namespace quillmoth::monitors
