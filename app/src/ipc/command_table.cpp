#include "ipc/command_table.h"

#include <array>

namespace quillmoth {
namespace {

constexpr CommandMode S = CommandMode::sync;
constexpr CommandMode A = CommandMode::async;
using enum SubsystemId;

constexpr std::array<CommandSpec, 126> kCommands = {{
    // Application, settings, tasks and hook adapters.
    {"app_meta", S, "", app, "AppMeta"},
    {"debug_log", S, "message:text", app, "null"},
    {"restart_app", S, "[app]", app, "never"},
    {"quit_app", S, "[app]", app, "null"},
    {"get_settings", S, "[app]", settings, "PersistedSettings"},
    {"update_settings", S, "[app], patch:record", settings, "PersistedSettings", "SettingsPatch"},
    {"set_focus", S, "[app], enabled:bool", settings, "PersistedSettings"},
    {"mute_hour", S, "[app]", settings, "PersistedSettings"},
    {"storage_info", S, "[app]", settings, "StorageInfo"},
    {"reload_settings_file", S, "[app]", settings, "PersistedSettings"},
    {"use_default_settings", S, "[app]", settings, "PersistedSettings"},
    {"list_tasks", S, "[app]", app, "TaskRecord[]"},
    {"mark_read", S, "[app], taskId:text", app, "null"},
    {"mark_all_read", S, "[app]", app, "null"},
    {"list_usage_month", S, "[app], month:text", app, "DailyUsageRow[]"},
    {"install_adapter", S, "[app], source:text", app, "AdapterStatus"},
    {"uninstall_adapter", S, "[app], source:text", app, "AdapterStatus"},
    {"adapter_install_status", S, "[app], source:text", app, "AdapterStatus"},
    {"adapter_bind_info", S, "[app]", app, "AdapterBindInfo"},
    {"emit_adapter_test", S, "[app], source:text", app, "AdapterTestResult"},
    // Panel, windows, opening and widgets.
    {"move_panel", S, "[app], x:number, y:number", desktop, "null"},
    {"resize_panel", S, "[app], width:number, height:number", desktop, "null"},
    {"place_main_window", S, "[app]", desktop, "null"},
    {"preview_dock", S, "[app]", desktop, "DockSide | null"},
    {"dock_after_drag", S, "[app], x:number?, y:number?", desktop, "DockChange"},
    {"top_pin_target", S, "[app], layout:text, dynamicIslandCompatible:bool?", desktop, "DockChange"},
    {"set_panel_pinned", S, "[app], pinned:bool", desktop, "null"},
    {"apply_panel_layout", S, "[app], layout:text, x:number?, y:number?, dynamicIslandCompatible:bool?", desktop, "null"},
    {"prepare_panel_layout", S, "[app], layout:text, x:number?, y:number?, dynamicIslandCompatible:bool?", desktop, "null"},
    {"resize_panel_frame", S, "[app], width:number, height:number, pinned:bool", desktop, "DockChange"},
    {"resize_pinned_panel", S, "[app], width:number, height:number", desktop, "DockChange"},
    {"panel_placement", S, "[app]", desktop, "PanelPlacement"},
    {"open_settings", S, "[app]", desktop, "null"},
    {"open_work_usage", S, "[app]", desktop, "null"},
    {"popup_panel_menu", A, "[app]", desktop, "null"},
    {"hide_panel_menu", A, "[app]", desktop, "null"},
    {"panel_menu_action", A, "[app], action:text", desktop, "null"},
    {"open_login", A, "[app]", sign_in, "null"},
    {"open_task", A, "[app], taskId:text", desktop, "text | null"},
    {"open_latest", A, "[app]", desktop, "null"},
    {"browser_info", S, "", desktop, "BrowserInfo"},
    {"save_usage_share_image", S, "fileName:text, bytes:bytes", desktop, "text"},
    {"save_workbench_bundle", A, "[app], fileName:text, text:text", desktop, "text | null"},
    {"open_workbench_bundle_file", A, "[app]", desktop, "BundleFile | null"},
    {"widget_today_usage", A, "[app]", desktop, "WidgetTodayUsage"},
    {"widget_network", A, "", desktop, "WidgetNetworkStatus"},
    // Codex, usage and pricing.
    {"codex_work_usage_month", A, "[app], [state], month:text, refresh:bool", codex_monitors, "WorkUsage"},
    {"usage_collection_status", S, "[app]", usage, "UsageStatusItem[]"},
    {"refresh_pricing", A, "[app]", usage, "PricingStatus"},
    {"priced_usage_months", A, "[app], months:texts", usage, "PricedUsageMonths"},
    // Account, sign-in and confirmation.
    {"account_send_sms", A, "[state], mobile:text", sign_in, "null"},
    {"account_login_mobile", A, "[state], [app], mobile:text, code:text, rememberMe:bool?", sign_in, "AccountProfile"},
    {"account_get_profile", A, "[state], [app]", sign_in, "AccountProfile | null"},
    {"account_logout", A, "[state], [app]", sign_in, "null"},
    {"wechat_available", A, "[state]", sign_in, "Availability"},
    {"wechat_create", A, "[state], [scans]", sign_in, "WechatSession"},
    {"wechat_open", A, "[app], [scans], sessionId:text", sign_in, "null"},
    {"wechat_status", A, "[state], [scans], sessionId:text", sign_in, "WechatStatus"},
    {"wechat_bind_mobile", A, "[state], [scans], sessionId:text, mobile:text, code:text", sign_in, "WechatStatus"},
    {"wechat_exchange", A, "[state], [scans], [app], sessionId:text, rememberMe:bool?", sign_in, "AccountProfile"},
    {"wechat_cancel", A, "[state], [scans], sessionId:text", sign_in, "null"},
    {"community_create", A, "[state], [flows]", sign_in, "Handle"},
    {"community_open", A, "[flows], [app], requestId:text", sign_in, "null"},
    {"community_status", A, "[state], [flows], requestId:text", sign_in, "StatusResult"},
    {"community_exchange", A, "[state], [flows], [app], requestId:text, rememberMe:bool?", sign_in, "AccountProfile"},
    {"community_cancel", A, "[state], [flows], requestId:text", sign_in, "null"},
    {"community_open_site", A, "[state], [flows], [app]", sign_in, "null"},
    {"account_confirmation_get", S, "[window], [state]", sign_in, "ConfirmationRequest | null"},
    {"account_confirmation_respond", S, "[window], [state], id:text, approved:bool", sign_in, "null"},
    // Voice input.
    {"voice_get_state", S, "[app]", voice, "VoiceStateSnapshot"},
    {"voice_dismiss_hud", S, "[app]", voice, "null"},
    {"voice_cancel", S, "[app], sessionId:u64?", voice, "null"},
    {"voice_copy_and_dismiss", S, "[app], text:text?", voice, "null"},
    {"voice_copy_history_text", S, "text:text", voice, "null"},
    {"voice_list_history", S, "[app], limit:u64?, query:text?", voice, "VoiceHistoryEntry[]"},
    {"voice_clear_history", S, "[app]", voice, "null"},
    {"voice_delete_history", S, "[app], id:text", voice, "null"},
    {"voice_list_devices", S, "", voice, "InputDevice[]"},
    {"voice_start_mic_test", S, "[app], deviceName:text?", voice, "null"},
    {"voice_stop_mic_test", S, "[app]", voice, "null"},
    {"voice_start_hotkey_capture", S, "", voice, "null"},
    {"voice_stop_hotkey_capture", S, "", voice, "null"},
    {"voice_get_hotkey_status", S, "", voice, "text | null"},
    {"voice_hotkey_binding_answer", S, "", voice, "text | null"},
    {"voice_can_configure_hotkeys", S, "", voice, "bool"},
    {"voice_configure_hotkeys", S, "", voice, "null"},
    {"voice_get_quota", A, "[state], [app]", voice, "VoiceQuota"},
    {"voice_claim_quota", A, "[state], [app]", voice, "VoiceQuota"},
    // Workbench: tools, providers and configuration backups.
    {"list_tool_capabilities", S, "", workbench_providers, "ToolCapability[]"},
    {"list_providers", S, "app:text", workbench_providers, "ProviderView[]"},
    {"list_all_providers", S, "", workbench_providers, "ProviderView[]"},
    {"upsert_provider", S, "input:record", workbench_providers, "ProviderView", "ProviderInput"},
    {"duplicate_provider", S, "id:text", workbench_providers, "ProviderView"},
    {"delete_provider", S, "id:text", workbench_providers, "null"},
    {"reorder_providers", S, "app:text, orderedIds:texts", workbench_providers, "ProviderView[]"},
    {"activate_provider", S, "id:text", workbench_providers, "ProviderView"},
    {"reveal_provider_key", S, "id:text", workbench_providers, "text"},
    {"check_provider_drift", S, "app:text", workbench_providers, "ProviderDrift"},
    {"import_live_provider", S, "app:text, name:text?", workbench_providers, "ProviderView"},
    {"backfill_live_provider", S, "app:text", workbench_providers, "ProviderView"},
    {"preview_provider_write", S, "input:record", workbench_providers, "ProviderWritePreview[]", "ProviderInput"},
    {"test_provider", A, "id:text, mode:text?", workbench_providers, "ProviderProbeResult"},
    {"list_config_backups", S, "app:text?, limit:u64?", workbench_providers, "ConfigBackup[]"},
    {"preview_config_backup", S, "id:text", workbench_providers, "text"},
    {"restore_config_backup", S, "id:text", workbench_providers, "ConfigBackup"},
    // Workbench: MCP servers and prompts.
    {"list_mcp_servers", S, "", workbench_mcp, "McpServer[]"},
    {"upsert_mcp_server", S, "input:record", workbench_mcp, "McpServer", "McpServerInput"},
    {"toggle_mcp_app", S, "id:text, app:text, enabled:bool", workbench_mcp, "McpServer"},
    {"delete_mcp_server", S, "id:text, removeFromApps:bool?", workbench_mcp, "null"},
    {"import_live_mcp_servers", S, "", workbench_mcp, "McpImportResult"},
    {"import_mcp_json_snippet", S, "rawJson:text", workbench_mcp, "McpImportResult"},
    {"list_prompts", A, "app:text", workbench_mcp, "Prompt[]"},
    {"upsert_prompt", A, "input:record", workbench_mcp, "Prompt", "PromptInput"},
    {"delete_prompt", S, "id:text", workbench_mcp, "null"},
    {"activate_prompt", A, "id:text", workbench_mcp, "Prompt"},
    {"deactivate_prompt", A, "app:text", workbench_mcp, "null"},
    {"sync_live_prompt", A, "app:text", workbench_mcp, "Prompt[]"},
    {"prompt_live_status", A, "app:text", workbench_mcp, "PromptLiveStatus"},
    // Workbench: skills and bundles.
    {"list_skills", S, "", workbench_skills, "SkillEntry[]"},
    {"install_skill", S, "sourcePath:text, target:text", workbench_skills, "SkillInstallResult"},
    {"list_managed_skills", S, "", workbench_skills, "ManagedSkill[]"},
    {"import_skill_from_dir", S, "sourceDir:text", workbench_skills, "ManagedSkill"},
    {"toggle_skill_app", S, "slug:text, app:text, enabled:bool", workbench_skills, "SkillToggleResult"},
    {"uninstall_skill", S, "slug:text", workbench_skills, "null"},
    {"export_workbench_bundle", A, "options:record", workbench_skills, "text", "ExportOptions"},
    {"import_workbench_bundle", A, "rawJson:text, passphrase:text?", workbench_skills, "WorkbenchImportResult"},
}};

}  // namespace

std::span<const CommandSpec> command_table() { return kCommands; }

const CommandSpec* find_command_spec(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

bool CommandRegistry::refuse(std::string_view name, const std::string& why) {
  std::string text = std::string(name) + ": " + why;
  log::error("command_table", "command registration refused", {{"command", std::string(name)}, {"error", why}});
  problems_.push_back(std::move(text));
  return false;
}

}  // namespace quillmoth
