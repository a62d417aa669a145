/*
 * Binds the monitor's three callbacks to the application's settings, task store and event sink.
 * The callbacks lock a weak pointer on each call, so they keep neither settings nor store alive
 * between calls.
 */
#include "monitors/workbuddy/workbuddy_monitor_services.h"

#include "monitors/workbuddy/workbuddy_monitor.h"
#include "settings/settings_store.h"
#include "tasks/collector_state.h"
#include "tasks/task_broadcast.h"
#include "tasks/inbox_drain.h"
#include "tasks/tasks.h"

namespace quillmoth::monitors {

WorkBuddyMonitorServices workbuddy_monitor_services(std::weak_ptr<SettingsState> settings,
                                                    std::weak_ptr<CollectorState> store, EventSink& events) {
  WorkBuddyMonitorServices services;
  services.workbuddy_switch_on = [settings] {
    auto held = settings.lock();
    return held && adapter_enabled(*held, TaskSource::workbuddy);
  };
  services.apply_event = [store](const TaskEvent& event) -> std::optional<ApplyOutcome> {
    auto held = store.lock();
    // A store that is gone yields an empty result, not an error.
    if (!held) return std::nullopt;
    return held->with_store([&](TaskStore& s) { return apply_task_event(s, event); });
  };
  // The locked pointer is a temporary that holds the store until the broadcast returns.
  services.broadcast_task_list = [store, &events] { broadcast_task_list(store.lock().get(), events); };
  return services;
}

}  // namespace quillmoth::monitors
