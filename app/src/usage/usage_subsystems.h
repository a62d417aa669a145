// The usage collectors as subsystems of the list (subsystem_list.h): the token-usage
// collector of the Codex rollouts and the Grok log, and the Antigravity collector, each
// started by the set-up's services step.
#pragma once

#include <memory>

#include "seams/subsystem.h"

namespace quillmoth {

// Starts start_usage_collector over the registered store and usage status, the Codex and
// Grok homes and the services' watchers.
std::unique_ptr<Subsystem> make_usage_collector_subsystem(Services& services);

// Runs an Antigravity collector over the registered store and usage status and the
// conversation folders of the services' folders; stop() joins it.
std::unique_ptr<Subsystem> make_antigravity_usage_subsystem(Services& services);

}  // namespace quillmoth
