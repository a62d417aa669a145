// The Marvis, DSH Desktop and ZCode monitors as subsystems of the list (app/subsystem_list.h),
// each started by set-up over the registered store, settings and usage status and stopped
// at shutdown.
#pragma once

#include <memory>

#include "seams/subsystem.h"

namespace quillmoth::monitors {

// Starts start_marvis_monitor over the services' folders and watchers.
std::unique_ptr<Subsystem> make_marvis_monitor_subsystem(Services& services);
// Starts start_dsh_monitor over the services' folders and watchers.
std::unique_ptr<Subsystem> make_dsh_monitor_subsystem(Services& services);
// Starts start_zcode_monitor over the services' folders and the process list of their ports.
std::unique_ptr<Subsystem> make_zcode_monitor_subsystem(Services& services);

}  // namespace quillmoth::monitors
