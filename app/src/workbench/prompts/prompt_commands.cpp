#include "workbench/prompts/prompt_commands.h"

namespace quillmoth::workbench::prompts {

void register_prompt_commands(CommandRegistry& registry, const WorkbenchPorts& ports) {
  (void)registry;
  (void)ports;
}

}  // namespace quillmoth::workbench::prompts
