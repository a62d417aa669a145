/*
 * Adapts the start functions of two monitors to the common subsystem interface. Each factory wraps
 * one start function in a MonitorSubsystem, and that function builds the monitor's services from
 * the Services it is given and returns the shared monitor or an error.
 */
#include "monitors/cursor_workbuddy_subsystems.h"

#include "monitors/cursor/cursor_monitor_services.h"
#include "monitors/monitor_subsystem.h"
#include "monitors/workbuddy/workbuddy_monitor_services.h"
#include "monitors/workbuddy/workbuddy_monitor.h"
#include "settings/settings_store.h"
#include "tasks/collector_state.h"

namespace quillmoth::monitors {
namespace {

Result<std::shared_ptr<CursorMonitor>> start_cursor(Services& services) {
  return start_cursor_monitor(services.folders, services.watchers,
                              cursor_monitor_services(services.states.store.get(), services.events));
}

Result<std::shared_ptr<WorkBuddyMonitor>> start_workbuddy(Services& services) {
  return start_workbuddy_monitor(
      services.folders, services.watchers,
      workbuddy_monitor_services(services.states.settings.get(), services.states.store.get(), services.events));
}

}  // namespace

// The argument goes unused: start_cursor takes a Services of its own when called, so nothing from
// this call is kept.
std::unique_ptr<Subsystem> make_cursor_monitor_subsystem(Services&) {
  return std::make_unique<MonitorSubsystem<std::shared_ptr<CursorMonitor>>>(start_cursor);
}

std::unique_ptr<Subsystem> make_workbuddy_monitor_subsystem(Services&) {
  return std::make_unique<MonitorSubsystem<std::shared_ptr<WorkBuddyMonitor>>>(start_workbuddy);
}

}  // namespace quillmoth::monitors
