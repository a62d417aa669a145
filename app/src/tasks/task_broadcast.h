// The task-list broadcast: the one operation by which every subsystem that changed the
// task store (inbox, monitors, read marks, opening a task, set-up) tells the front end.
#pragma once

#include "ipc/event_sink.h"
#include "tasks/collector_state.h"

namespace quillmoth {

// Reads the 50 newest tasks under the store lock and, after releasing it, sends
// "tasks-updated" with them and then "surface-updated" with the derived surface state.
// Nothing when `store` is null (no store registered yet); a read failure logs "list tasks
// failed" and sends nothing. Callers must not hold the store lock.
void broadcast_task_list(CollectorState* store, EventSink& events);

}  // namespace quillmoth
