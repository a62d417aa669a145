/*
 * Joins three monitors to the subsystem list. Each maker only stores a start function in a
 * MonitorSubsystem; when that subsystem is started, the function builds the monitor's own services
 * from the shared ones and starts it over them.
 */
#include "monitors/marvis_dsh_zcode_subsystems.h"

#include "monitors/agent_monitor_services.h"
#include "monitors/monitor_subsystem.h"
#include "monitors/dsh/dsh_monitor.h"
#include "monitors/marvis/marvis_monitor.h"
#include "monitors/zcode/zcode_monitor.h"
#include "settings/settings_store.h"
#include "tasks/collector_state.h"
#include "usage/usage_status.h"

namespace quillmoth::monitors {
namespace {

Result<std::unique_ptr<MarvisMonitor>> start_marvis(Services& services) {
  return start_marvis_monitor(services.folders, services.watchers,
                              marvis_monitor_services(services.states.settings.get(), services.states.store.get(),
                                                      services.states.usage_status.get(), services.events));
}

// The clock is put in before the services are moved into the monitor, which from then on owns
// them.
Result<std::unique_ptr<DshMonitor>> start_dsh(Services& services) {
  auto s = dsh_monitor_services(services.states.settings.get(), services.states.store.get(), services.events);
  s.now = services.clock;
  return start_dsh_monitor(services.folders, services.watchers, std::move(s));
}

Result<std::unique_ptr<ZcodeMonitor>> start_zcode(Services& services) {
  auto s = zcode_monitor_services(services.states.store.get(), services.events);
  s.now = services.clock;
  // Without a process list the start fails here with a reason, before any monitor is made.
  if (!services.ports.processes) return fail(std::string("no process list"));
  return start_zcode_monitor(std::move(s), services.folders, services.ports.processes);
}

}  // namespace

// The argument goes unused: the services are first read when start() hands them to start_marvis,
// so the store and settings need not exist yet when the list is built.
std::unique_ptr<Subsystem> make_marvis_monitor_subsystem(Services&) {
  return std::make_unique<MonitorSubsystem<std::unique_ptr<MarvisMonitor>>>(start_marvis);
}

std::unique_ptr<Subsystem> make_dsh_monitor_subsystem(Services&) {
  return std::make_unique<MonitorSubsystem<std::unique_ptr<DshMonitor>>>(start_dsh);
}

std::unique_ptr<Subsystem> make_zcode_monitor_subsystem(Services&) {
  return std::make_unique<MonitorSubsystem<std::unique_ptr<ZcodeMonitor>>>(start_zcode);
}

}  // namespace quillmoth::monitors
