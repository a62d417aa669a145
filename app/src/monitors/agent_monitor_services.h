// The Marvis, DSH Desktop and ZCode monitors' hold on the running application: their
// adapter switches in the shared settings, the one task store behind its lock, the
// task-list broadcast, the front-end events and the "marvis" usage status.
#pragma once

#include <memory>

#include "monitors/dsh_monitor.h"
#include "monitors/marvis_monitor.h"
#include "monitors/zcode_monitor.h"
#include "tasks/event_collector.h"
#include "usage/usage_status.h"

namespace quillmoth::monitors {

// Services over the application's inbox-and-store holder and usage status, both held
// weakly: once gone, the switches read off, the store counts as not registered and the
// status is left alone.
MarvisMonitorServices marvis_monitor_services(std::weak_ptr<CollectorApp> app, std::weak_ptr<UsageStatus> status);
DshMonitorServices dsh_monitor_services(std::weak_ptr<CollectorApp> app);
ZcodeMonitorServices zcode_monitor_services(std::weak_ptr<CollectorApp> app);

}  // namespace quillmoth::monitors
