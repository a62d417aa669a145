// The Codex monitors' hold on the running application: the Codex switch and history
// retention of the shared settings, the one task store behind its lock and the
// task-list broadcast.
#pragma once

#include <memory>

#include "tasks/event_collector.h"
#include "monitors/codex_monitor.h"
#include "monitors/codex_work_monitor.h"

namespace quillmoth::monitors {

// Services over the application's inbox-and-store holder. They hold it weakly: once it
// is gone the switch reads off and events are dropped.
CodexMonitorServices codex_monitor_services(std::weak_ptr<CollectorApp> app);

// The same for the Codex desktop monitors; the store runners fail without a store.
CodexWorkServices codex_work_services(std::weak_ptr<CollectorApp> app);

}  // namespace quillmoth::monitors
