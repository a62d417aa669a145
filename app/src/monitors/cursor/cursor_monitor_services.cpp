/*
 * Builds the two callbacks a Cursor pass uses; each locks the weak store afresh when called, so
 * with a released store with_store returns false and fn never runs.
 */
#include "monitors/cursor/cursor_monitor_services.h"

#include "tasks/task_broadcast.h"

namespace quillmoth::monitors {

CursorMonitorServices cursor_monitor_services(std::weak_ptr<CollectorState> store, EventSink& events) {
  CursorMonitorServices services;
  services.with_store = [store](const std::function<void(TaskStore&)>& fn) {
    auto held = store.lock();
    if (!held) return false;
    held->with_store([&](TaskStore& s) { fn(s); });
    return true;
  };
  services.broadcast_task_list = [store, &events] { broadcast_task_list(store.lock().get(), events); };
  return services;
}

}  // namespace quillmoth::monitors
