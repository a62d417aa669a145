/*
 * Wraps the application in callbacks that lock it afresh on each call, so a stored callback does
 * not prolong the application's life between calls.
 */
#include "monitors/cursor_monitor_services.h"

namespace quillmoth::monitors {

CursorMonitorServices cursor_monitor_services(std::weak_ptr<CollectorApp> app) {
  CursorMonitorServices services;
  services.with_store = [app](const std::function<void(TaskStore&)>& fn) {
    auto held = app.lock();
    auto store = held ? held->collector() : nullptr;
    // False tells the caller that fn did not run.
    if (!store) return false;
    store->with_store([&](TaskStore& s) { fn(s); });
    return true;
  };
  services.broadcast_task_list = [app] {
    if (auto held = app.lock()) broadcast_task_list(*held);
  };
  return services;
}

}  // namespace quillmoth::monitors
