#include "app/subsystem_list.h"

#include <array>

#include "account/account_subsystem.h"
#include "account/sign_in_subsystem.h"
#include "app/app_commands.h"
#include "desktop/desktop_surfaces.h"
#include "app/agent_hook_binding.h"
#include "seams/app_handle.h"
#include "seams/subsystem.h"
#include "monitors/codex/codex_subsystems.h"
#include "monitors/cursor_workbuddy_subsystems.h"
#include "monitors/marvis_dsh_zcode_subsystems.h"
#include "app/settings_commands.h"
#include "usage/usage_subsystems.h"
#include "voice/voice_subsystem.h"
#include "workbench/workbench_subsystem.h"

namespace quillmoth {
namespace {

using enum SubsystemId;

// A subsystem that is not built yet has a null factory: its start is skipped and its
// commands are not found. Building it means giving its line the factory.
constexpr std::array<SubsystemDescriptor, 21> kSubsystems = {{
    // Command groups without a service of the set-up's services step.
    {app, "application", "", {}, make_application_subsystem},
    {settings, "settings", "", {}, make_settings_subsystem},
    {usage, "usage_and_pricing", "", {}, make_usage_commands_subsystem},
    {desktop, "desktop_surfaces", "", {}, make_desktop_subsystem},
    // Its session refresh starts first in set-up, before everything else.
    {account, "account", "", {}, account::make_account_subsystem},
    // Over the account state; started with it first in set-up so that shutdown ends its waits.
    {sign_in, "sign_in", "", {}, account::make_sign_in_subsystem},
    {workbench_providers, "workbench", "", {}, workbench::make_workbench_subsystem},
    {workbench_mcp, "workbench_mcp", "", {}, workbench::make_workbench_mcp_subsystem},
    {workbench_skills, "workbench_skills", "", {}, workbench::make_workbench_skills_subsystem},
    // The services of set-up, in start order.
    {codex_monitors, "codex_monitor", "Codex fallback monitor failed to start", {}, monitors::make_codex_monitor_subsystem},
    {codex_monitors, "codex_work_catalog", "Codex Work catalog monitor failed to start", {},
     monitors::make_codex_work_catalog_subsystem},
    {codex_monitors, "codex_work_live", "Codex Work activity monitor failed to start", {},
     monitors::make_codex_work_live_subsystem},
    {agent_monitors, "cursor_monitor", "Cursor state monitor failed to start", {}, monitors::make_cursor_monitor_subsystem},
    {agent_monitors, "workbuddy_monitor", "WorkBuddy monitor failed to start", {},
     monitors::make_workbuddy_monitor_subsystem},
    {agent_monitors, "marvis_monitor", "Marvis monitor failed to start", {{"marvis"}, "Marvis 用量采集启动失败"},
     monitors::make_marvis_monitor_subsystem},
    {agent_monitors, "dsh_monitor", "DSH monitor failed to start", {}, monitors::make_dsh_monitor_subsystem},
    {agent_monitors, "zcode_monitor", "ZCode process monitor failed to start", {}, monitors::make_zcode_monitor_subsystem},
    // Ahead: its first scan, a heavy history's long write, needs only the store and
    // need not wait for the windows.
    {usage, "usage_collector", "token usage collector failed to start",
     {{"codex", "grok-cli"}, "本地用量采集启动失败"}, make_usage_collector_subsystem, true},
    {usage, "antigravity_usage", "Antigravity usage collector failed to start",
     {{"antigravity"}, "Antigravity 用量采集启动失败"}, make_antigravity_usage_subsystem},
    {voice, "voice_service", "voice input service failed to start", {}, voice::make_voice_subsystem},
    // Binds the hooks of an agent installed while the app runs.
    {adapters, "agent_hook_binding", "agent folder watch failed to start", {}, make_agent_hook_binding_subsystem},
}};

}  // namespace

std::span<const SubsystemDescriptor> subsystem_list() { return kSubsystems; }

const SubsystemDescriptor* find_subsystem(std::string_view name) {
  for (const auto& d : kSubsystems) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

}  // namespace quillmoth
