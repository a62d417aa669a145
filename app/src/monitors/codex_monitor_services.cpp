/*
 * Builds the callbacks through which the Codex monitors reach settings, the task store and the
 * task list broadcast. Each callback holds the app weakly and locks it per call, so a monitor does
 * not keep the app alive, and a call made after the app is gone falls back to a harmless answer.
 */
#include "monitors/codex_monitor_services.h"

namespace quillmoth::monitors {

CodexMonitorServices codex_monitor_services(std::weak_ptr<CollectorApp> app) {
  CodexMonitorServices services;
  services.codex_switch_on = [app] {
    auto held = app.lock();
    return held && adapter_enabled(*held, TaskSource::codex);
  };
  services.apply_event = [app](const TaskEvent& event) -> std::optional<ApplyOutcome> {
    auto held = app.lock();
    auto store = held ? held->collector() : nullptr;
    // Covers both a missing app and a store that is not open; the caller treats either as nothing
    // to do.
    if (!store) return std::nullopt;
    return store->with_store([&](TaskStore& s) { return apply_task_event(s, event); });
  };
  services.broadcast_task_list = [app] {
    if (auto held = app.lock()) broadcast_task_list(*held);
  };
  return services;
}

namespace {

CodexWorkSwitch switch_of(const PersistedSettings& s) {
  return CodexWorkSwitch{s.app.adapters.codex, s.app.history_retention_days};
}

}  // namespace

CodexWorkServices codex_work_services(std::weak_ptr<CollectorApp> app) {
  CodexWorkServices services;
  services.read_switch = [app] {
    auto held = app.lock();
    if (!held) return CodexWorkSwitch{};
    return held->settings().with_lock([](PersistedSettings& s) { return switch_of(s); });
  };
  services.settings_then_store = [app](const std::function<bool(const CodexWorkSwitch&)>& wanted,
                                       const std::function<Result<bool>(TaskStore&)>& apply)
      -> std::optional<Result<bool>> {
    auto held = app.lock();
    if (!held) return std::nullopt;
    // The store is entered from inside the settings lock, so the switch that wanted approved
    // cannot change before apply has run. An empty result means that the app is gone or wanted
    // declined, while a closed store is an error.
    return held->settings().with_lock([&](PersistedSettings& s) -> std::optional<Result<bool>> {
      if (!wanted(switch_of(s))) return std::nullopt;
      auto store = held->collector();
      if (!store) return Result<bool>(fail("task store not open"));
      return store->with_store([&](TaskStore& t) { return apply(t); });
    });
  };
  // Does not consult the switch, and reports a missing app as an error where settings_then_store
  // returns an empty result.
  services.with_store = [app](const std::function<Result<bool>(TaskStore&)>& apply) -> Result<bool> {
    auto held = app.lock();
    auto store = held ? held->collector() : nullptr;
    if (!store) return fail("task store not open");
    return store->with_store([&](TaskStore& t) { return apply(t); });
  };
  services.broadcast_task_list = [app] {
    if (auto held = app.lock()) broadcast_task_list(*held);
  };
  return services;
}

}  // namespace quillmoth::monitors
