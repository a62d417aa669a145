#include "workbench/mcp/mcp_commands.h"

namespace quillmoth::workbench::mcp {

void register_mcp_commands(CommandRegistry& registry, const WorkbenchPorts& ports) {
  (void)registry;
  (void)ports;
}

}  // namespace quillmoth::workbench::mcp
