// The Cursor monitor's hold on the running application: the one task store behind its
// lock and the task-list broadcast.
#pragma once

#include <memory>

#include "ipc/event_sink.h"
#include "monitors/cursor/cursor_monitor.h"
#include "tasks/collector_state.h"

namespace quillmoth::monitors {

// Services over the application's store, held weakly, broadcasting to `events` (which
// outlives them): while no store is registered a pass finds nothing to do.
CursorMonitorServices cursor_monitor_services(std::weak_ptr<CollectorState> store, EventSink& events);

}  // namespace quillmoth::monitors
