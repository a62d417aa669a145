// The front-end MCP server commands (list, save, switch per app, delete, import
// from the agents and from a pasted snippet), registered by the workbench subsystem over the
// workbench's ports.
#pragma once

#include "ipc/command_table.h"
#include "workbench/workbench_commands.h"

namespace quillmoth::workbench::mcp {

// Registers the MCP server commands.
void register_mcp_commands(CommandRegistry& registry, const WorkbenchPorts& ports);

}  // namespace quillmoth::workbench::mcp
