// The WorkBuddy monitor's hold on the running application: the WorkBuddy switch of the
// shared settings, the one task store behind its lock and the task-list broadcast.
#pragma once

#include <memory>

namespace quillmoth {
class CollectorState;
class EventSink;
class SettingsState;
}

namespace quillmoth::monitors {

struct WorkBuddyMonitorServices;  // workbuddy_monitor.h

// Services over the application's settings record and store, held weakly, broadcasting to
// `events` (which outlives them): once the settings are gone the switch reads off, and
// without a store events are dropped.
WorkBuddyMonitorServices workbuddy_monitor_services(std::weak_ptr<SettingsState> settings,
                                                    std::weak_ptr<CollectorState> store, EventSink& events);

}  // namespace quillmoth::monitors
