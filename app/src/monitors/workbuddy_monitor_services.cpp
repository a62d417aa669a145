/*
 * Builds callbacks that capture the application weakly and lock it anew on each call, so they may
 * outlive it; without an application or a store, apply_event answers nullopt.
 */
#include "monitors/workbuddy_monitor_services.h"

namespace quillmoth::monitors {

WorkBuddyMonitorServices workbuddy_monitor_services(std::weak_ptr<CollectorApp> app) {
  WorkBuddyMonitorServices services;
  services.workbuddy_switch_on = [app] {
    auto held = app.lock();
    return held && adapter_enabled(*held, TaskSource::workbuddy);
  };
  services.apply_event = [app](const TaskEvent& event) -> std::optional<ApplyOutcome> {
    auto held = app.lock();
    // The strong reference in `held` keeps the application alive until the store call returns.
    auto store = held ? held->collector() : nullptr;
    if (!store) return std::nullopt;
    return store->with_store([&](TaskStore& s) { return apply_task_event(s, event); });
  };
  services.broadcast_task_list = [app] {
    if (auto held = app.lock()) broadcast_task_list(*held);
  };
  return services;
}

}  // namespace quillmoth::monitors
