#include "monitors/batch_apply.h"

namespace quillmoth::monitors {

std::vector<ApplyOutcome> apply_task_events_together(TaskStore& store, const std::vector<TaskEvent>& events) {
  std::vector<ApplyOutcome> outcomes;
  if (events.empty()) return outcomes;
  auto all_failed = [&](const Error& error) {
    return std::vector<ApplyOutcome>(events.size(), ApplyOutcome(std::unexpected(error)));
  };
  auto tx = sqlite::Transaction::begin(store.db());
  if (!tx) return all_failed(tx.error());
  outcomes.reserve(events.size());
  for (const TaskEvent& event : events) {
    if (auto st = store.db().exec("SAVEPOINT monitor_event"); !st) return all_failed(st.error());
    ApplyOutcome outcome = apply_event_to_task(store, event);
    if (!outcome) {
      if (auto st = store.db().exec("ROLLBACK TO monitor_event"); !st) return all_failed(st.error());
    }
    if (auto st = store.db().exec("RELEASE monitor_event"); !st) return all_failed(st.error());
    outcomes.push_back(std::move(outcome));
  }
  if (auto c = tx->commit(); !c) return all_failed(c.error());
  return outcomes;
}

}  // namespace quillmoth::monitors
