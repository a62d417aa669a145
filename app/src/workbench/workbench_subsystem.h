// The workbench's three subsystems of the list (app/subsystem_list.h): their commands over
// the services' folders and event sink. None has a background service.
#pragma once

#include <memory>

#include "seams/subsystem.h"

namespace quillmoth::workbench {

// Registers the workbench commands (managed apps, providers, activation, config backups)
// with the application folder of the services' folders.
std::unique_ptr<Subsystem> make_workbench_subsystem(Services& services);

// Registers the MCP server and prompt preset commands.
std::unique_ptr<Subsystem> make_workbench_mcp_subsystem(Services& services);

// Registers the skills and workbench bundle commands.
std::unique_ptr<Subsystem> make_workbench_skills_subsystem(Services& services);

}  // namespace quillmoth::workbench
