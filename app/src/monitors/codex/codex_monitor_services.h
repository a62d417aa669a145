// The Codex monitors' hold on the running application: the Codex switch and history
// retention of the shared settings, the one task store behind its lock and the
// task-list broadcast.
#pragma once

#include <memory>

namespace quillmoth {
class CollectorState;
class EventSink;
class SettingsState;
}

namespace quillmoth::monitors {

struct CodexMonitorServices;  // codex_monitor.h
struct CodexWorkServices;     // codex_work_monitor.h

// Services over the application's settings record and store, broadcasting to `events`
// (which outlives them). They hold the two weakly: once the settings are gone the switch
// reads off, and without a store events are dropped.
CodexMonitorServices codex_monitor_services(std::weak_ptr<SettingsState> settings, std::weak_ptr<CollectorState> store,
                                            EventSink& events);

// The same for the Codex desktop monitors; the store runners fail without a store.
CodexWorkServices codex_work_services(std::weak_ptr<SettingsState> settings, std::weak_ptr<CollectorState> store,
                                      EventSink& events);

}  // namespace quillmoth::monitors
