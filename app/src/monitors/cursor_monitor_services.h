// The Cursor monitor's hold on the running application: the one task store behind its
// lock and the task-list broadcast.
#pragma once

#include <memory>

#include "monitors/cursor_monitor.h"
#include "tasks/event_collector.h"

namespace quillmoth::monitors {

// Services over the application's inbox-and-store holder, held weakly: once it is gone,
// or while no store is registered, a pass finds nothing to do.
CursorMonitorServices cursor_monitor_services(std::weak_ptr<CollectorApp> app);

}  // namespace quillmoth::monitors
