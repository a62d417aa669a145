#include "monitors/agent_monitor_services.h"

#include "monitors/dsh/dsh_monitor.h"
#include "monitors/marvis/marvis_monitor.h"
#include "monitors/zcode/zcode_monitor.h"
#include "settings/settings_store.h"
#include "tasks/collector_state.h"
#include "usage/usage_status.h"
#include "ipc/event_table.h"
#include "tasks/inbox_drain.h"
#include "tasks/task_broadcast.h"

namespace quillmoth::monitors {
namespace {

std::function<bool(const std::function<void(TaskStore&)>&)> store_runner(std::weak_ptr<CollectorState> store) {
  return [store](const std::function<void(TaskStore&)>& fn) {
    auto held = store.lock();
    if (!held) return false;
    held->with_store([&](TaskStore& s) { fn(s); });
    return true;
  };
}

// As store_runner, for reads through the store's read connection.
std::function<bool(const std::function<void(TaskStore&)>&)> monitor_store_reader(std::weak_ptr<CollectorState> store) {
  return [store](const std::function<void(TaskStore&)>& fn) {
    auto held = store.lock();
    if (!held) return false;
    held->with_reader([&](TaskStore& s) { fn(s); });
    return true;
  };
}

std::function<bool()> switch_of(std::weak_ptr<SettingsState> settings, TaskSource source) {
  return [settings, source] {
    auto held = settings.lock();
    return held && adapter_enabled(*held, source);
  };
}

std::function<void()> broadcaster(std::weak_ptr<CollectorState> store, EventSink& events) {
  return [store, &events] { broadcast_task_list(store.lock().get(), events); };
}

}  // namespace

MarvisMonitorServices marvis_monitor_services(std::weak_ptr<SettingsState> settings, std::weak_ptr<CollectorState> store,
                                              std::weak_ptr<UsageStatus> status, EventSink& events) {
  MarvisMonitorServices s;
  s.marvis_switch_on = switch_of(settings, TaskSource::marvis);
  s.with_store = store_runner(store);
  s.broadcast_task_list = broadcaster(store, events);
  s.usage_updated = [&events] { events.emit(events::kUsageUpdated, nullptr); };
  s.set_status = [status](std::string_view state, std::string_view message) {
    if (auto held = status.lock()) held->update("marvis", state, message);
  };
  return s;
}

DshMonitorServices dsh_monitor_services(std::weak_ptr<SettingsState> settings, std::weak_ptr<CollectorState> store,
                                        EventSink& events) {
  DshMonitorServices s;
  s.dsh_switch_on = switch_of(settings, TaskSource::dsh_desktop);
  s.with_store = store_runner(store);
  s.broadcast_task_list = broadcaster(store, events);
  return s;
}

ZcodeMonitorServices zcode_monitor_services(std::weak_ptr<CollectorState> store, EventSink& events) {
  ZcodeMonitorServices s;
  s.with_store = store_runner(store);
  s.read_store = monitor_store_reader(store);
  s.broadcast_task_list = broadcaster(store, events);
  if (auto held = store.lock()) s.task_changes = held->task_changes();
  return s;
}

}  // namespace quillmoth::monitors
