// The front-end workbench bundle commands (export and import), registered by the
// workbench subsystem over the workbench's ports.
#pragma once

#include "ipc/command_table.h"
#include "workbench/workbench_commands.h"

namespace quillmoth::workbench::backup {

// Registers the workbench bundle commands.
void register_bundle_commands(CommandRegistry& registry, const WorkbenchPorts& ports);

}  // namespace quillmoth::workbench::backup
