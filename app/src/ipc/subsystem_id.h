// The parts the application is built from. A command row names the part that owns its
// body; a set-up service names its part.
#pragma once

#include <cstdint>
#include <string_view>

namespace quillmoth {

enum class SubsystemId : std::uint8_t {
  settings,             // settings, paths and the shared records
  task_store,           // the task and usage store
  adapters,             // hook adapters and the event inbox
  bridge,               // the hook bridge program
  app_config,           // the compiled-in application description
  app,                  // start-up, dispatch and the application-wide commands
  desktop,              // panel, windows, tray, widgets and openers
  codex_monitors,       // the Codex command-line and desktop monitors
  agent_monitors,       // Cursor, WorkBuddy, Marvis, DSH and ZCode
  usage,                // usage collection and pricing
  account,              // the account service and session
  sign_in,              // sign-in flows and account confirmation
  voice,                // voice input
  workbench_providers,  // workbench providers and config writers
  workbench_mcp,        // workbench MCP servers and prompts
  workbench_skills,     // workbench skills and bundles
  tallyfix,             // the usage-history repair program
};

// The part's name as the code spells it, for messages ("codex_monitors").
constexpr std::string_view subsystem_name(SubsystemId id) {
  switch (id) {
    case SubsystemId::settings: return "settings";
    case SubsystemId::task_store: return "task_store";
    case SubsystemId::adapters: return "adapters";
    case SubsystemId::bridge: return "bridge";
    case SubsystemId::app_config: return "app_config";
    case SubsystemId::app: return "app";
    case SubsystemId::desktop: return "desktop";
    case SubsystemId::codex_monitors: return "codex_monitors";
    case SubsystemId::agent_monitors: return "agent_monitors";
    case SubsystemId::usage: return "usage";
    case SubsystemId::account: return "account";
    case SubsystemId::sign_in: return "sign_in";
    case SubsystemId::voice: return "voice";
    case SubsystemId::workbench_providers: return "workbench_providers";
    case SubsystemId::workbench_mcp: return "workbench_mcp";
    case SubsystemId::workbench_skills: return "workbench_skills";
    case SubsystemId::tallyfix: return "tallyfix";
  }
  return "unknown";
}

}  // namespace quillmoth
