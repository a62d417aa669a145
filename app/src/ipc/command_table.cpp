#include "ipc/command_table.h"

#include <array>

namespace quillmoth {
namespace {

constexpr CommandMode S = CommandMode::sync;
constexpr CommandMode A = CommandMode::async;

constexpr std::array<CommandSpec, 116> kCommands = {{
    // Application, settings, tasks and hook adapters.
    {"app_meta", S, "", 6, "AppMeta"},
    {"debug_log", S, "message:text", 6, "null"},
    {"restart_app", S, "[app]", 6, "never"},
    {"quit_app", S, "[app]", 6, "null"},
    {"get_settings", S, "[app]", 1, "PersistedSettings"},
    {"update_settings", S, "[app], patch:record", 6, "PersistedSettings", "SettingsPatch"},
    {"set_focus", S, "[app], enabled:bool", 6, "PersistedSettings"},
    {"mute_hour", S, "[app]", 6, "PersistedSettings"},
    {"storage_info", S, "[app]", 6, "StorageInfo"},
    {"list_tasks", S, "[app]", 6, "TaskRecord[]"},
    {"mark_read", S, "[app], taskId:text", 6, "null"},
    {"mark_all_read", S, "[app]", 6, "null"},
    {"list_usage_month", S, "[app], month:text", 6, "DailyUsageRow[]"},
    {"install_adapter", S, "[app], source:text", 6, "AdapterStatus"},
    {"uninstall_adapter", S, "[app], source:text", 6, "AdapterStatus"},
    {"adapter_install_status", S, "source:text", 6, "AdapterStatus"},
    {"adapter_bind_info", S, "", 6, "AdapterBindInfo"},
    {"emit_adapter_test", S, "[app], source:text", 3, "AdapterTestResult"},
    // Panel, windows, opening and widgets.
    {"move_panel", S, "[app], x:number, y:number", 7, "null"},
    {"resize_panel", S, "[app], width:number, height:number", 7, "null"},
    {"place_main_window", S, "[app]", 7, "null"},
    {"preview_dock", S, "[app]", 7, "DockSide | null"},
    {"dock_after_drag", S, "[app], x:number?, y:number?", 7, "DockChange"},
    {"top_pin_target", S, "[app], layout:text, dynamicIslandCompatible:bool?", 7, "DockChange"},
    {"set_panel_pinned", S, "[app], pinned:bool", 7, "null"},
    {"apply_panel_layout", S, "[app], layout:text, x:number?, y:number?, dynamicIslandCompatible:bool?", 7, "null"},
    {"prepare_panel_layout", S, "[app], layout:text, x:number?, y:number?, dynamicIslandCompatible:bool?", 7, "null"},
    {"resize_panel_frame", S, "[app], width:number, height:number, pinned:bool", 7, "DockChange"},
    {"resize_pinned_panel", S, "[app], width:number, height:number", 7, "DockChange"},
    {"open_settings", S, "[app]", 7, "null"},
    {"popup_panel_menu", A, "[app]", 7, "null"},
    {"hide_panel_menu", A, "[app]", 7, "null"},
    {"panel_menu_action", A, "[app], action:text", 7, "null"},
    {"open_login", A, "[app]", 12, "null"},
    {"open_task", A, "[app], taskId:text", 7, "text | null"},
    {"open_latest", A, "[app]", 7, "null"},
    {"browser_info", S, "", 7, "BrowserInfo"},
    {"save_usage_share_image", S, "fileName:text, bytes:bytes", 7, "text"},
    {"widget_today_usage", A, "[app]", 7, "WidgetTodayUsage"},
    {"widget_network", A, "", 7, "WidgetNetworkStatus"},
    // Codex, usage and pricing.
    {"codex_work_usage_month", A, "[app], month:text, refresh:bool", 8, "WorkUsage"},
    {"usage_collection_status", S, "[app]", 10, "UsageStatusItem[]"},
    {"refresh_pricing", A, "[app]", 10, "PricingStatus"},
    {"priced_usage_months", A, "[app], months:texts", 10, "PricedUsageMonths"},
    // Account, sign-in and confirmation.
    {"account_send_sms", A, "[state], mobile:text", 12, "null"},
    {"account_login_mobile", A, "[state], [app], mobile:text, code:text, rememberMe:bool?", 12, "AccountProfile"},
    {"account_get_profile", A, "[state], [app]", 12, "AccountProfile | null"},
    {"account_logout", A, "[state], [app]", 12, "null"},
    {"wechat_available", A, "[state]", 12, "Availability"},
    {"wechat_create", A, "[state], [scans]", 12, "WechatSession"},
    {"wechat_open", A, "[app], [scans], sessionId:text", 12, "null"},
    {"wechat_status", A, "[state], [scans], sessionId:text", 12, "WechatStatus"},
    {"wechat_bind_mobile", A, "[state], [scans], sessionId:text, mobile:text, code:text", 12, "WechatStatus"},
    {"wechat_exchange", A, "[state], [scans], [app], sessionId:text, rememberMe:bool?", 12, "AccountProfile"},
    {"wechat_cancel", A, "[state], [scans], sessionId:text", 12, "null"},
    {"community_create", A, "[state], [flows]", 12, "Handle"},
    {"community_open", A, "[flows], [app], requestId:text", 12, "null"},
    {"community_status", A, "[state], [flows], requestId:text", 12, "StatusResult"},
    {"community_exchange", A, "[state], [flows], [app], requestId:text, rememberMe:bool?", 12, "AccountProfile"},
    {"community_cancel", A, "[state], [flows], requestId:text", 12, "null"},
    {"community_open_site", A, "[state], [flows], [app]", 12, "null"},
    {"account_confirmation_get", S, "[window], [state]", 12, "ConfirmationRequest | null"},
    {"account_confirmation_respond", S, "[window], [state], id:text, approved:bool", 12, "null"},
    // Voice input.
    {"voice_get_state", S, "[app]", 13, "VoiceStateSnapshot"},
    {"voice_dismiss_hud", S, "[app]", 13, "null"},
    {"voice_cancel", S, "[app], sessionId:u64?", 13, "null"},
    {"voice_copy_and_dismiss", S, "[app], text:text?", 13, "null"},
    {"voice_copy_history_text", S, "text:text", 13, "null"},
    {"voice_list_history", S, "[app], limit:u64?, query:text?", 13, "VoiceHistoryEntry[]"},
    {"voice_clear_history", S, "[app]", 13, "null"},
    {"voice_delete_history", S, "[app], id:text", 13, "null"},
    {"voice_list_devices", S, "", 13, "InputDevice[]"},
    {"voice_start_mic_test", S, "[app], deviceName:text?", 13, "null"},
    {"voice_stop_mic_test", S, "[app]", 13, "null"},
    {"voice_start_hotkey_capture", S, "", 13, "null"},
    {"voice_stop_hotkey_capture", S, "", 13, "null"},
    {"voice_get_quota", A, "[state], [app]", 13, "VoiceQuota"},
    {"voice_claim_quota", A, "[state], [app]", 13, "VoiceQuota"},
    // Workbench: tools, providers and configuration backups.
    {"list_tool_capabilities", S, "", 14, "ToolCapability[]"},
    {"list_providers", S, "app:text", 14, "ProviderView[]"},
    {"list_all_providers", S, "", 14, "ProviderView[]"},
    {"upsert_provider", S, "input:record", 14, "ProviderView", "ProviderInput"},
    {"duplicate_provider", S, "id:text", 14, "ProviderView"},
    {"delete_provider", S, "id:text", 14, "null"},
    {"reorder_providers", S, "app:text, orderedIds:texts", 14, "ProviderView[]"},
    {"activate_provider", S, "[appHandle], id:text", 14, "ProviderView"},
    {"reveal_provider_key", S, "id:text", 14, "text"},
    {"check_provider_drift", S, "app:text", 14, "ProviderDrift"},
    {"import_live_provider", S, "app:text, name:text?", 14, "ProviderView"},
    {"backfill_live_provider", S, "app:text", 14, "ProviderView"},
    {"preview_provider_write", S, "input:record", 14, "ProviderWritePreview[]", "ProviderInput"},
    {"test_provider", A, "id:text, mode:text?", 14, "ProviderProbeResult"},
    {"list_config_backups", S, "app:text?, limit:u64?", 14, "ConfigBackup[]"},
    {"preview_config_backup", S, "id:text", 14, "text"},
    {"restore_config_backup", S, "id:text", 14, "ConfigBackup"},
    // Workbench: MCP servers and prompts.
    {"list_mcp_servers", S, "", 15, "McpServer[]"},
    {"upsert_mcp_server", S, "input:record", 15, "McpServer", "McpServerInput"},
    {"toggle_mcp_app", S, "id:text, app:text, enabled:bool", 15, "McpServer"},
    {"delete_mcp_server", S, "id:text, removeFromApps:bool?", 15, "null"},
    {"import_live_mcp_servers", S, "", 15, "McpImportResult"},
    {"import_mcp_json_snippet", S, "rawJson:text", 15, "McpImportResult"},
    {"list_prompts", S, "app:text", 15, "Prompt[]"},
    {"upsert_prompt", S, "input:record", 15, "Prompt", "PromptInput"},
    {"delete_prompt", S, "id:text", 15, "null"},
    {"activate_prompt", S, "id:text", 15, "Prompt"},
    {"deactivate_prompt", S, "app:text", 15, "null"},
    {"sync_live_prompt", S, "app:text", 15, "Prompt[]"},
    {"prompt_live_status", S, "app:text", 15, "PromptLiveStatus"},
    // Workbench: skills and bundles.
    {"list_skills", S, "", 16, "SkillEntry[]"},
    {"install_skill", S, "sourcePath:text, target:text", 16, "SkillInstallResult"},
    {"list_managed_skills", S, "", 16, "ManagedSkill[]"},
    {"import_skill_from_dir", S, "sourceDir:text", 16, "ManagedSkill"},
    {"toggle_skill_app", S, "slug:text, app:text, enabled:bool", 16, "SkillToggleResult"},
    {"uninstall_skill", S, "slug:text", 16, "null"},
    {"export_workbench_bundle", S, "options:record", 16, "text", "ExportOptions"},
    {"import_workbench_bundle", S, "rawJson:text, passphrase:text?", 16, "WorkbenchImportResult"},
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
