// The WorkBuddy monitor's hold on the running application: the WorkBuddy switch of the
// shared settings, the one task store behind its lock and the task-list broadcast.
#pragma once

#include <memory>

#include "monitors/workbuddy_monitor.h"
#include "tasks/event_collector.h"

namespace quillmoth::monitors {

// Services over the application's inbox-and-store holder, held weakly: once it is gone
// the switch reads off and records are dropped.
WorkBuddyMonitorServices workbuddy_monitor_services(std::weak_ptr<CollectorApp> app);

}  // namespace quillmoth::monitors
