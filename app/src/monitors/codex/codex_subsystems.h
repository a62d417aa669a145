// The Codex monitors as subsystems of the list (subsystem_list.h): the fallback monitor
// of the command-line rollouts, the Codex Work (desktop) catalogue monitor with the work
// usage command, and the desktop app's live activity tracking. Each is started by the
// set-up's services step over the services' folders, watchers, settings and store, and stopped at
// shutdown.
#pragma once

#include <memory>

#include "seams/subsystem.h"

namespace quillmoth::monitors {

std::unique_ptr<Subsystem> make_codex_monitor_subsystem(Services& services);
std::unique_ptr<Subsystem> make_codex_work_catalog_subsystem(Services& services);
std::unique_ptr<Subsystem> make_codex_work_live_subsystem(Services& services);

}  // namespace quillmoth::monitors
