// The front-end prompt preset commands (list, save, delete, activate, deactivate,
// sync, live status), registered by the workbench subsystem over the workbench's ports.
#pragma once

#include "ipc/command_table.h"
#include "workbench/workbench_commands.h"

namespace quillmoth::workbench::prompts {

// Registers the prompt preset commands.
void register_prompt_commands(CommandRegistry& registry, const WorkbenchPorts& ports);

}  // namespace quillmoth::workbench::prompts
