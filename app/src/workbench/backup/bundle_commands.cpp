#include "workbench/backup/bundle_commands.h"

namespace quillmoth::workbench::backup {

void register_bundle_commands(CommandRegistry& registry, const WorkbenchPorts& ports) {
  (void)registry;
  (void)ports;
}

}  // namespace quillmoth::workbench::backup
