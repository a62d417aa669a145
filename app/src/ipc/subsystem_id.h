// The parts the application is built from, by the number each carries in the command
// table. A command row names the part that owns its body; a set-up service names its part.
#pragma once

#include <cstdint>

namespace quillmoth {

enum class SubsystemId : std::uint8_t {
  settings = 1,              // settings, paths and the shared records
  task_store = 2,            // the task and usage store
  adapters = 3,              // hook adapters and the event inbox
  bridge = 4,                // the hook bridge program
  app_config = 5,            // the compiled-in application description
  app = 6,                   // start-up, dispatch and the application-wide commands
  desktop = 7,               // panel, windows, tray, widgets and openers
  codex_monitors = 8,        // the Codex command-line and desktop monitors
  agent_monitors = 9,        // Cursor, WorkBuddy, Marvis, DSH and ZCode
  usage = 10,                // usage collection and pricing
  account = 11,              // the account service and session
  sign_in = 12,              // sign-in flows and account confirmation
  voice = 13,                // voice input
  workbench_providers = 14,  // workbench providers and config writers
  workbench_mcp = 15,        // workbench MCP servers and prompts
  workbench_skills = 16,     // workbench skills and bundles
  tallyfix = 17,             // the usage-history repair program
};

}  // namespace quillmoth
