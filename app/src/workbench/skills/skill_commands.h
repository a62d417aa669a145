// The front-end skills commands (catalogue, install, managed skills, import, switch
// per app, uninstall), registered by the workbench subsystem over the workbench's ports.
#pragma once

#include "ipc/command_table.h"
#include "workbench/workbench_commands.h"

namespace quillmoth::workbench::skills {

// Registers the skills commands.
void register_skill_commands(CommandRegistry& registry, const WorkbenchPorts& ports);

}  // namespace quillmoth::workbench::skills
