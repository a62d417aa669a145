#include "tasks/task_broadcast.h"

#include "tasks/surface_state.h"
#include "tasks/task_reads.h"
#include "tasks/task_record.h"
#include "base/util/log.h"
#include "ipc/event_table.h"

namespace quillmoth {

void broadcast_task_list(CollectorState* store, EventSink& sink) {
  if (!store) return;
  // Before the read: a waiter woken by it reads the store after this change at the least.
  store->task_changes()->bump();
  auto tasks = store->with_reader([](TaskStore& s) { return load_recent_tasks(s); });
  if (!tasks) {
    log::error("event_collector", "list tasks failed", {{"error", tasks.error()}});
    return;
  }
  SurfaceState surface = derive_surface_state(*tasks);
  sink.emit(events::kTasksUpdated, task_records_json(*tasks));
  sink.emit(events::kSurfaceUpdated, surface_state_json(surface));
}

}  // namespace quillmoth
