#include "workbench/skills/skill_commands.h"

namespace quillmoth::workbench::skills {

void register_skill_commands(CommandRegistry& registry, const WorkbenchPorts& ports) {
  (void)registry;
  (void)ports;
}

}  // namespace quillmoth::workbench::skills
