// The WorkBuddy monitor's hold on the running application: the WorkBuddy switch of the
// shared settings, the one task store behind its lock and the task-list broadcast.
#pragma once

#include <memory>

#include "ipc/event_sink.h"
#include "monitors/workbuddy/workbuddy_monitor.h"
#include "settings/settings_store.h"
#include "tasks/collector_state.h"

namespace quillmoth::monitors {

// Services over the application's settings record and store, held weakly, broadcasting to
// `events` (which outlives them): once the settings are gone the switch reads off, and
// without a store events are dropped.
WorkBuddyMonitorServices workbuddy_monitor_services(std::weak_ptr<SettingsState> settings,
                                                    std::weak_ptr<CollectorState> store, EventSink& events);

}  // namespace quillmoth::monitors
