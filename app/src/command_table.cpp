/*
 * Lists the application's commands by name, with the way each one runs and the arguments it takes,
 * and answers lookups in that list. The rows are constants with static storage, so they can be
 * read from several threads without a lock, and pointers to them stay good for the whole run.
 * command_table hands out the full list, while find_command_spec searches it by exact name.
 * CommandRegistry::refuse serves the registration side: it turns a rejected command into a log
 * entry and a kept problem, and leaves the table as it is.
 */
#include "command_table.h"

#include <array>

namespace quillmoth {
namespace {

// Short forms that keep a row of the table on one line. They live in the unnamed namespace, so
// such brief names cannot clash with other sources at link time.
constexpr CommandMode S = CommandMode::sync;
constexpr CommandMode A = CommandMode::async;

// The size is written out and must follow the rows: a row added without raising 116 does not
// compile, and one removed without lowering it leaves a last entry that no line here fills in.
// Names have to stay distinct, because a lookup stops at the first match and a second row of the
// same name would never be found. Row order does not change the result of a lookup. The group
// headings are for reading only and do not settle the last column: open_login stands among the
// panel rows with 12, where its neighbours have 7.
constexpr std::array<CommandSpec, 116> kCommands = {{
    // Application, settings, tasks and hook adapters.
    {"app_meta", S, "", 6},
    {"debug_log", S, "message:text", 6},
    {"restart_app", S, "[app]", 6},
    {"quit_app", S, "[app]", 6},
    {"get_settings", S, "[app]", 1},
    {"update_settings", S, "[app], patch:record", 6},
    {"set_focus", S, "[app], enabled:bool", 6},
    {"mute_hour", S, "[app]", 6},
    {"storage_info", S, "[app]", 6},
    {"list_tasks", S, "[app]", 6},
    {"mark_read", S, "[app], taskId:text", 6},
    {"mark_all_read", S, "[app]", 6},
    {"list_usage_month", S, "[app], month:text", 6},
    {"install_adapter", S, "[app], source:text", 6},
    {"uninstall_adapter", S, "[app], source:text", 6},
    {"adapter_install_status", S, "source:text", 6},
    {"adapter_bind_info", S, "", 6},
    {"emit_adapter_test", S, "[app], source:text", 3},
    // Panel, windows, opening and widgets.
    {"move_panel", S, "[app], x:number, y:number", 7},
    {"resize_panel", S, "[app], width:number, height:number", 7},
    {"place_main_window", S, "[app]", 7},
    {"preview_dock", S, "[app]", 7},
    {"dock_after_drag", S, "[app], x:number?, y:number?", 7},
    {"top_pin_target", S, "[app], layout:text, dynamicIslandCompatible:bool?", 7},
    {"set_panel_pinned", S, "[app], pinned:bool", 7},
    {"apply_panel_layout", S, "[app], layout:text, x:number?, y:number?, dynamicIslandCompatible:bool?", 7},
    {"prepare_panel_layout", S, "[app], layout:text, x:number?, y:number?, dynamicIslandCompatible:bool?", 7},
    {"resize_panel_frame", S, "[app], width:number, height:number, pinned:bool", 7},
    {"resize_pinned_panel", S, "[app], width:number, height:number", 7},
    {"open_settings", S, "[app]", 7},
    {"popup_panel_menu", A, "[app]", 7},
    {"hide_panel_menu", A, "[app]", 7},
    {"panel_menu_action", A, "[app], action:text", 7},
    {"open_login", A, "[app]", 12},
    {"open_task", A, "[app], taskId:text", 7},
    {"open_latest", A, "[app]", 7},
    {"browser_info", S, "", 7},
    {"save_usage_share_image", S, "fileName:text, bytes:bytes", 7},
    {"widget_today_usage", A, "[app]", 7},
    {"widget_network", A, "", 7},
    // Codex, usage and pricing.
    {"codex_work_usage_month", A, "[app], month:text, refresh:bool", 8},
    {"usage_collection_status", S, "[app]", 10},
    {"refresh_pricing", A, "[app]", 10},
    {"priced_usage_months", A, "[app], months:texts", 10},
    // Account, sign-in and confirmation.
    {"account_send_sms", A, "[state], mobile:text", 12},
    {"account_login_mobile", A, "[state], [app], mobile:text, code:text, rememberMe:bool?", 12},
    {"account_get_profile", A, "[state], [app]", 12},
    {"account_logout", A, "[state], [app]", 12},
    {"wechat_available", A, "[state]", 12},
    {"wechat_create", A, "[state], [scans]", 12},
    {"wechat_open", A, "[app], [scans], sessionId:text", 12},
    {"wechat_status", A, "[state], [scans], sessionId:text", 12},
    {"wechat_bind_mobile", A, "[state], [scans], sessionId:text, mobile:text, code:text", 12},
    {"wechat_exchange", A, "[state], [scans], [app], sessionId:text, rememberMe:bool?", 12},
    {"wechat_cancel", A, "[state], [scans], sessionId:text", 12},
    {"community_create", A, "[state], [flows]", 12},
    {"community_open", A, "[flows], [app], requestId:text", 12},
    {"community_status", A, "[state], [flows], requestId:text", 12},
    {"community_exchange", A, "[state], [flows], [app], requestId:text, rememberMe:bool?", 12},
    {"community_cancel", A, "[state], [flows], requestId:text", 12},
    {"community_open_site", A, "[state], [flows], [app]", 12},
    {"account_confirmation_get", S, "[window], [state]", 12},
    {"account_confirmation_respond", S, "[window], [state], id:text, approved:bool", 12},
    // Voice input.
    {"voice_get_state", S, "[app]", 13},
    {"voice_dismiss_hud", S, "[app]", 13},
    {"voice_cancel", S, "[app], sessionId:u64?", 13},
    {"voice_copy_and_dismiss", S, "[app], text:text?", 13},
    {"voice_copy_history_text", S, "text:text", 13},
    {"voice_list_history", S, "[app], limit:u64?, query:text?", 13},
    {"voice_clear_history", S, "[app]", 13},
    {"voice_delete_history", S, "[app], id:text", 13},
    {"voice_list_devices", S, "", 13},
    {"voice_start_mic_test", S, "[app], deviceName:text?", 13},
    {"voice_stop_mic_test", S, "[app]", 13},
    {"voice_start_hotkey_capture", S, "", 13},
    {"voice_stop_hotkey_capture", S, "", 13},
    {"voice_get_quota", A, "[state], [app]", 13},
    {"voice_claim_quota", A, "[state], [app]", 13},
    // Workbench: tools, providers and configuration backups.
    {"list_tool_capabilities", S, "", 14},
    {"list_providers", S, "app:text", 14},
    {"list_all_providers", S, "", 14},
    {"upsert_provider", S, "input:record", 14},
    {"duplicate_provider", S, "id:text", 14},
    {"delete_provider", S, "id:text", 14},
    {"reorder_providers", S, "app:text, orderedIds:texts", 14},
    {"activate_provider", S, "[appHandle], id:text", 14},
    {"reveal_provider_key", S, "id:text", 14},
    {"check_provider_drift", S, "app:text", 14},
    {"import_live_provider", S, "app:text, name:text?", 14},
    {"backfill_live_provider", S, "app:text", 14},
    {"preview_provider_write", S, "input:record", 14},
    {"test_provider", A, "id:text, mode:text?", 14},
    {"list_config_backups", S, "app:text?, limit:u64?", 14},
    {"preview_config_backup", S, "id:text", 14},
    {"restore_config_backup", S, "id:text", 14},
    // Workbench: MCP servers and prompts.
    {"list_mcp_servers", S, "", 15},
    {"upsert_mcp_server", S, "input:record", 15},
    {"toggle_mcp_app", S, "id:text, app:text, enabled:bool", 15},
    {"delete_mcp_server", S, "id:text, removeFromApps:bool?", 15},
    {"import_live_mcp_servers", S, "", 15},
    {"import_mcp_json_snippet", S, "rawJson:text", 15},
    {"list_prompts", S, "app:text", 15},
    {"upsert_prompt", S, "input:record", 15},
    {"delete_prompt", S, "id:text", 15},
    {"activate_prompt", S, "id:text", 15},
    {"deactivate_prompt", S, "app:text", 15},
    {"sync_live_prompt", S, "app:text", 15},
    {"prompt_live_status", S, "app:text", 15},
    // Workbench: skills and bundles.
    {"list_skills", S, "", 16},
    {"install_skill", S, "sourcePath:text, target:text", 16},
    {"list_managed_skills", S, "", 16},
    {"import_skill_from_dir", S, "sourceDir:text", 16},
    {"toggle_skill_app", S, "slug:text, app:text, enabled:bool", 16},
    {"uninstall_skill", S, "slug:text", 16},
    {"export_workbench_bundle", S, "options:record", 16},
    {"import_workbench_bundle", S, "rawJson:text, passphrase:text?", 16},
}};

}  // namespace

// The span refers to the static array and copies nothing, so callers may keep it, but they cannot
// change a row through it.
std::span<const CommandSpec> command_table() { return kCommands; }

// A linear search that compares whole names, case included: "app_meta" matches at the first row,
// "import_workbench_bundle" only at the 116th, and "App_Meta" or an empty name at none. The result
// points into the table, so the caller must not free it, and has to test it for null before use.
const CommandSpec* find_command_spec(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Always returns false, so a registration step can report a problem and fail in one return
// statement. It neither throws nor ends the program; the problems pile up in problems_ in the
// order they were met. A name "open_task" with the reason "no handler" is kept as "open_task: no
// handler".
bool CommandRegistry::refuse(std::string_view name, const std::string& why) {
  std::string text = std::string(name) + ": " + why;
  // The log gets the name and the reason as separate fields, while problems_ gets the joined text,
  // which is moved only in the last step.
  log::error("command_table", "command registration refused", {{"command", std::string(name)}, {"error", why}});
  problems_.push_back(std::move(text));
  return false;
}

}  // namespace quillmoth
