// The Marvis, DSH Desktop and ZCode monitors' hold on the running application: their
// adapter switches in the shared settings, the one task store behind its lock, the
// task-list broadcast, the front-end events and the "marvis" usage status.
#pragma once

#include <memory>

namespace quillmoth {
class CollectorState;
class EventSink;
class SettingsState;
class UsageStatus;
}

namespace quillmoth::monitors {

struct DshMonitorServices;     // dsh_monitor.h
struct MarvisMonitorServices;  // marvis_monitor.h
struct ZcodeMonitorServices;   // zcode_monitor.h

// Services over the application's settings record, store and usage status, all held
// weakly, with events to `events` (which outlives them): once gone, the switches read
// off, the store counts as not registered and the status is left alone.
MarvisMonitorServices marvis_monitor_services(std::weak_ptr<SettingsState> settings, std::weak_ptr<CollectorState> store,
                                              std::weak_ptr<UsageStatus> status, EventSink& events);
DshMonitorServices dsh_monitor_services(std::weak_ptr<SettingsState> settings, std::weak_ptr<CollectorState> store,
                                        EventSink& events);
ZcodeMonitorServices zcode_monitor_services(std::weak_ptr<CollectorState> store, EventSink& events);

}  // namespace quillmoth::monitors
