/*
 * Builds the callbacks through which the two Codex monitors reach the settings, the task store and
 * the front end. Settings and store are held weakly and locked anew on each call, so the callbacks
 * keep neither alive between calls and must answer for an owner that is gone. The event sink is
 * captured by reference and has to outlive the returned services.
 */
#include "monitors/codex/codex_monitor_services.h"

#include "monitors/codex/codex_monitor.h"
#include "monitors/codex_work/codex_work_monitor.h"
#include "tasks/inbox_drain.h"
#include "monitors/batch_apply.h"
#include "tasks/task_broadcast.h"

namespace quillmoth::monitors {

CodexMonitorServices codex_monitor_services(std::weak_ptr<SettingsState> settings, std::weak_ptr<CollectorState> store,
                                            EventSink& events) {
  CodexMonitorServices services;
  services.codex_switch_on = [settings] {
    auto held = settings.lock();
    return held && adapter_enabled(*held, TaskSource::codex);
  };
  services.apply_event = [store](const TaskEvent& event) -> std::optional<ApplyOutcome> {
    auto held = store.lock();
    if (!held) return std::nullopt;
    return held->with_store([&](TaskStore& s) { return apply_task_event(s, event); });
  };
  // The whole batch runs inside one with_store call, so no other holder of the store lock gets in
  // between its events.
  services.apply_events = [store](const std::vector<TaskEvent>& batch) -> std::optional<std::vector<ApplyOutcome>> {
    auto held = store.lock();
    if (!held) return std::nullopt;
    return held->with_store([&](TaskStore& s) { return apply_task_events_together(s, batch); });
  };
  // The temporary shared_ptr lives until the end of the full expression, which keeps the raw
  // pointer valid during the call; it is null once the store is gone.
  services.broadcast_task_list = [store, &events] { broadcast_task_list(store.lock().get(), events); };
  return services;
}

namespace {

// Reads the settings without locking, so callers run it inside with_lock.
CodexWorkSwitch switch_of(const PersistedSettings& s) {
  return CodexWorkSwitch{s.app.adapters.codex, s.app.history_retention_days};
}

}  // namespace

CodexWorkServices codex_work_services(std::weak_ptr<SettingsState> settings, std::weak_ptr<CollectorState> store,
                                      EventSink& events) {
  CodexWorkServices services;
  services.read_switch = [settings] {
    auto held = settings.lock();
    if (!held) return CodexWorkSwitch{};
    return held->with_lock([](PersistedSettings& s) { return switch_of(s); });
  };
  // Holds the settings lock while it takes the store lock, so the switch that `wanted` accepted
  // cannot change before `apply` ends. Taking the two locks in the opposite order elsewhere could
  // deadlock. An empty optional means the settings are gone or `wanted` refused; a missing store
  // is an error inside the optional.
  services.settings_then_store = [settings, store](const std::function<bool(const CodexWorkSwitch&)>& wanted,
                                                   const std::function<Result<bool>(TaskStore&)>& apply)
      -> std::optional<Result<bool>> {
    auto held = settings.lock();
    if (!held) return std::nullopt;
    return held->with_lock([&](PersistedSettings& s) -> std::optional<Result<bool>> {
      if (!wanted(switch_of(s))) return std::nullopt;
      auto open = store.lock();
      if (!open) return Result<bool>(fail("task store not open"));
      return open->with_store([&](TaskStore& t) { return apply(t); });
    });
  };
  services.with_store = [store](const std::function<Result<bool>(TaskStore&)>& apply) -> Result<bool> {
    auto open = store.lock();
    if (!open) return fail("task store not open");
    return open->with_store([&](TaskStore& t) { return apply(t); });
  };
  services.broadcast_task_list = [store, &events] { broadcast_task_list(store.lock().get(), events); };
  return services;
}

}  // namespace quillmoth::monitors
