// The binding of an agent's hooks when the agent is installed while the app runs: the
// start-up binding covers the agents already there, this one those whose folder appears
// later.
#pragma once

#include <memory>

namespace quillmoth {

class Subsystem;
struct Services;

// Watches for the agents' folders from the services step on. An agent that appears gets
// its hooks when its switch is on and the settings in force are the user's own (not the
// defaults standing in for a refused file). Failures are logged as
// "enabled adapter auto-bind failed".
std::unique_ptr<Subsystem> make_agent_hook_binding_subsystem(Services& services);

}  // namespace quillmoth
