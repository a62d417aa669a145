#include "monitors/agent_monitor_services.h"

#include "ipc/event_table.h"

namespace quillmoth::monitors {
namespace {

std::function<bool(const std::function<void(TaskStore&)>&)> store_runner(std::weak_ptr<CollectorApp> app) {
  return [app](const std::function<void(TaskStore&)>& fn) {
    auto held = app.lock();
    auto store = held ? held->collector() : nullptr;
    if (!store) return false;
    store->with_store([&](TaskStore& s) { fn(s); });
    return true;
  };
}

std::function<bool()> switch_of(std::weak_ptr<CollectorApp> app, TaskSource source) {
  return [app, source] {
    auto held = app.lock();
    return held && adapter_enabled(*held, source);
  };
}

std::function<void()> broadcaster(std::weak_ptr<CollectorApp> app) {
  return [app] {
    if (auto held = app.lock()) broadcast_task_list(*held);
  };
}

}  // namespace

MarvisMonitorServices marvis_monitor_services(std::weak_ptr<CollectorApp> app, std::weak_ptr<UsageStatus> status) {
  MarvisMonitorServices s;
  s.marvis_switch_on = switch_of(app, TaskSource::marvis);
  s.with_store = store_runner(app);
  s.broadcast_task_list = broadcaster(app);
  s.usage_updated = [app] {
    if (auto held = app.lock()) held->events().emit(events::kUsageUpdated, nullptr);
  };
  s.set_status = [status](std::string_view state, std::string_view message) {
    if (auto held = status.lock()) held->update("marvis", state, message);
  };
  return s;
}

DshMonitorServices dsh_monitor_services(std::weak_ptr<CollectorApp> app) {
  DshMonitorServices s;
  s.dsh_switch_on = switch_of(app, TaskSource::dsh_desktop);
  s.with_store = store_runner(app);
  s.broadcast_task_list = broadcaster(app);
  return s;
}

ZcodeMonitorServices zcode_monitor_services(std::weak_ptr<CollectorApp> app) {
  ZcodeMonitorServices s;
  s.with_store = store_runner(app);
  s.broadcast_task_list = broadcaster(app);
  return s;
}

}  // namespace quillmoth::monitors
