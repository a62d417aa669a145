// The front-end workbench bundle commands (export and import), registered by the
// workbench subsystem over the workbench's ports.
#pragma once

#include "ipc/command_table.h"
#include "workbench/workbench_commands.h"

namespace quillmoth::workbench::backup {

// Registers the workbench bundle commands. Both run on the task pool and answer when
// done: sealing or opening a bundle derives its key with up to 10,000,000 PBKDF2 rounds,
// seconds that must not stop the windows. Each opens the store for itself.
void register_bundle_commands(CommandRegistry& registry, const WorkbenchPorts& ports);

}  // namespace quillmoth::workbench::backup
