// The Marvis, DSH Desktop and ZCode monitors' hold on the running application: their
// adapter switches in the shared settings, the one task store behind its lock, the
// task-list broadcast, the front-end events and the "marvis" usage status.
#pragma once

#include <memory>

#include "monitors/dsh/dsh_monitor.h"
#include "monitors/marvis/marvis_monitor.h"
#include "monitors/zcode/zcode_monitor.h"
#include "ipc/event_sink.h"
#include "settings/settings_store.h"
#include "tasks/collector_state.h"
#include "usage/usage_status.h"

namespace quillmoth::monitors {

// Services over the application's settings record, store and usage status, all held
// weakly, with events to `events` (which outlives them): once gone, the switches read
// off, the store counts as not registered and the status is left alone.
MarvisMonitorServices marvis_monitor_services(std::weak_ptr<SettingsState> settings, std::weak_ptr<CollectorState> store,
                                              std::weak_ptr<UsageStatus> status, EventSink& events);
DshMonitorServices dsh_monitor_services(std::weak_ptr<SettingsState> settings, std::weak_ptr<CollectorState> store,
                                        EventSink& events);
ZcodeMonitorServices zcode_monitor_services(std::weak_ptr<CollectorState> store, EventSink& events);

}  // namespace quillmoth::monitors
