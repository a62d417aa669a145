/*
 * Lists the commands the front end can call, each with its parameters, subsystem, reply type and
 * the thread it runs on. The thread is not written in the rows: with_modes copies kRows at compile
 * time, marks the commands named in kMainThread and stores the result as kCommands. The two lookup
 * functions read that finished table, so the lists above it are only its sources.
 * CommandRegistry::refuse is separate from them: it logs a registration that was turned down and
 * keeps its text.
 */
#include "ipc/command_table.h"

#include <array>

namespace quillmoth {
namespace {

using enum SubsystemId;

// Every command runs on the task pool unless it is named here: these touch the GTK
// windows, the tray or the main loop itself, which only the main thread may do. A
// command that only posts its window work to the main thread belongs on the pool.
struct MainThreadRow {
  std::string_view name;
  // Must not be empty, or with_modes stops the build. It is copied to main_thread_reason in the
  // finished row.
  std::string_view reason;
};
// Reasons shared by several rows have a constant each, so rewording one changes it for all the
// commands that use it.
constexpr std::string_view kPlacesWindow = "moves, sizes or lays out the main window";
constexpr std::string_view kAppliesSettings = "applies settings to the windows, the tray and autostart";
constexpr std::string_view kTrayChecks = "sets the tray menu's check items";
// Used for both starting and stopping a capture, since either one changes which keys are grabbed.
constexpr std::string_view kGrabsKeys = "changes the keys grabbed from the desktop, as the settings do on the main thread";
// Names here must match a row of kRows exactly, and their order does not matter. Commands that
// only read, such as preview_dock and top_pin_target, are listed as well, because asking for the
// window's place or monitor already touches the window. A new command that works on windows, the
// tray or the main loop directly has to be added by hand, as nothing derives this from its
// parameters. The size must change with the list: a leftover empty row would match no command and
// stop the build.
constexpr std::array<MainThreadRow, 21> kMainThread = {{
    {"restart_app", "ends the main loop and starts the program again in this process"},
    {"quit_app", "ends the main loop, after the reply has gone out on it"},
    {"reload_settings_file", kAppliesSettings},
    {"use_default_settings", kAppliesSettings},
    {"set_focus", kTrayChecks},
    {"mute_hour", kTrayChecks},
    {"move_panel", kPlacesWindow},
    {"resize_panel", kPlacesWindow},
    {"place_main_window", kPlacesWindow},
    {"preview_dock", "reads the main window's place on its monitor"},
    {"dock_after_drag", kPlacesWindow},
    {"top_pin_target", "reads the main window's monitor"},
    {"set_panel_pinned", "pins the main window above the others"},
    {"apply_panel_layout", kPlacesWindow},
    {"prepare_panel_layout", kPlacesWindow},
    {"resize_panel_frame", kPlacesWindow},
    {"resize_pinned_panel", kPlacesWindow},
    {"open_settings", "creates or shows the settings window"},
    {"open_work_usage", "creates or shows the work usage window"},
    {"voice_start_hotkey_capture", kGrabsKeys},
    {"voice_stop_hotkey_capture", kGrabsKeys},
}};

// The columns are name, parameters, subsystem and reply type. A fifth names the record type
// wherever a parameter has kind record, as in update_settings, whose patch is a SettingsPatch. In
// the parameters, square brackets mark injected values that do not come from the payload, key:kind
// is a payload key, and a trailing question mark makes it optional: "[app], limit:u64?,
// query:text?" is the handle and two optional keys. The size is written out, so it must change
// with the rows: too many fail to compile, and too few leave blank rows at the end.
constexpr std::array<CommandSpec, 127> kRows = {{
    // Application, settings, tasks and hook adapters.
    {"app_meta", "", app, "AppMeta"},
    {"debug_log", "message:text", app, "null"},
    {"file_watching", "[app]", app, "FileWatching"},
    {"restart_app", "[app]", app, "never"},
    {"quit_app", "[app]", app, "null"},
    {"get_settings", "[app]", settings, "PersistedSettings"},
    {"update_settings", "[app], patch:record", settings, "PersistedSettings", "SettingsPatch"},
    {"set_focus", "[app], enabled:bool", settings, "PersistedSettings"},
    {"mute_hour", "[app]", settings, "PersistedSettings"},
    {"storage_info", "[app]", settings, "StorageInfo"},
    {"reload_settings_file", "[app]", settings, "PersistedSettings"},
    {"use_default_settings", "[app]", settings, "PersistedSettings"},
    {"list_tasks", "[app]", app, "TaskRecord[]"},
    {"mark_read", "[app], taskId:text", app, "null"},
    {"mark_all_read", "[app]", app, "null"},
    {"list_usage_month", "[app], month:text", app, "DailyUsageRow[]"},
    {"install_adapter", "[app], source:text", app, "AdapterStatus"},
    {"uninstall_adapter", "[app], source:text", app, "AdapterStatus"},
    {"adapter_install_status", "[app], source:text", app, "AdapterStatus"},
    {"adapter_bind_info", "[app]", app, "AdapterBindInfo"},
    {"emit_adapter_test", "[app], source:text", app, "AdapterTestResult"},
    // Panel, windows, opening and widgets.
    {"move_panel", "[app], x:number, y:number", desktop, "null"},
    {"resize_panel", "[app], width:number, height:number", desktop, "null"},
    {"place_main_window", "[app]", desktop, "null"},
    {"preview_dock", "[app]", desktop, "DockSide | null"},
    {"dock_after_drag", "[app], x:number?, y:number?", desktop, "DockChange"},
    {"top_pin_target", "[app], layout:text, dynamicIslandCompatible:bool?", desktop, "DockChange"},
    {"set_panel_pinned", "[app], pinned:bool", desktop, "null"},
    {"apply_panel_layout", "[app], layout:text, x:number?, y:number?, dynamicIslandCompatible:bool?", desktop, "null"},
    {"prepare_panel_layout", "[app], layout:text, x:number?, y:number?, dynamicIslandCompatible:bool?", desktop, "null"},
    {"resize_panel_frame", "[app], width:number, height:number, pinned:bool", desktop, "DockChange"},
    {"resize_pinned_panel", "[app], width:number, height:number", desktop, "DockChange"},
    {"panel_placement", "[app]", desktop, "PanelPlacement"},
    {"open_settings", "[app]", desktop, "null"},
    {"open_work_usage", "[app], [window]", desktop, "null"},
    {"popup_panel_menu", "[app]", desktop, "null"},
    {"hide_panel_menu", "[app]", desktop, "null"},
    {"panel_menu_action", "[app], action:text", desktop, "null"},
    {"open_login", "[app], [window]", sign_in, "null"},
    {"open_task", "[app], taskId:text", desktop, "text | null"},
    {"open_latest", "[app]", desktop, "null"},
    {"browser_info", "", desktop, "BrowserInfo"},
    {"save_usage_share_image", "fileName:text, bytes:bytes", desktop, "text"},
    {"save_workbench_bundle", "[app], fileName:text, text:text", desktop, "text | null"},
    {"open_workbench_bundle_file", "[app]", desktop, "BundleFile | null"},
    {"widget_today_usage", "[app]", desktop, "WidgetTodayUsage"},
    {"widget_network", "", desktop, "WidgetNetworkStatus"},
    // Codex, usage and pricing.
    {"codex_work_usage_month", "[app], [state], month:text, refresh:bool", codex_monitors, "WorkUsage"},
    {"usage_collection_status", "[app]", usage, "UsageStatusItem[]"},
    {"refresh_pricing", "[app]", usage, "PricingStatus"},
    {"priced_usage_months", "[app], months:texts", usage, "PricedUsageMonths"},
    // Account, sign-in and confirmation.
    {"account_send_sms", "[state], mobile:text", sign_in, "null"},
    {"account_login_mobile", "[state], [app], mobile:text, code:text, rememberMe:bool?", sign_in, "AccountProfile"},
    {"account_get_profile", "[state], [app]", sign_in, "AccountProfile | null"},
    {"account_logout", "[state], [app]", sign_in, "null"},
    {"wechat_available", "[state]", sign_in, "Availability"},
    {"wechat_create", "[state], [scans]", sign_in, "WechatSession"},
    {"wechat_open", "[app], [scans], sessionId:text", sign_in, "null"},
    {"wechat_status", "[state], [scans], sessionId:text", sign_in, "WechatStatus"},
    {"wechat_bind_mobile", "[state], [scans], sessionId:text, mobile:text, code:text", sign_in, "WechatStatus"},
    {"wechat_exchange", "[state], [scans], [app], sessionId:text, rememberMe:bool?", sign_in, "AccountProfile"},
    {"wechat_cancel", "[state], [scans], sessionId:text", sign_in, "null"},
    {"community_create", "[state], [flows]", sign_in, "Handle"},
    {"community_open", "[flows], [app], requestId:text", sign_in, "null"},
    {"community_status", "[state], [flows], requestId:text", sign_in, "StatusResult"},
    {"community_exchange", "[state], [flows], [app], requestId:text, rememberMe:bool?", sign_in, "AccountProfile"},
    {"community_cancel", "[state], [flows], requestId:text", sign_in, "null"},
    {"community_open_site", "[state], [flows], [app]", sign_in, "null"},
    {"account_confirmation_get", "[window], [state]", sign_in, "ConfirmationRequest | null"},
    {"account_confirmation_respond", "[window], [state], id:text, approved:bool", sign_in, "null"},
    // Voice input.
    {"voice_get_state", "[app]", voice, "VoiceStateSnapshot"},
    {"voice_dismiss_hud", "[app]", voice, "null"},
    {"voice_cancel", "[app], sessionId:u64?", voice, "null"},
    {"voice_copy_and_dismiss", "[app], text:text?", voice, "null"},
    {"voice_copy_history_text", "text:text", voice, "null"},
    {"voice_list_history", "[app], limit:u64?, query:text?", voice, "VoiceHistoryEntry[]"},
    {"voice_clear_history", "[app]", voice, "null"},
    {"voice_delete_history", "[app], id:text", voice, "null"},
    {"voice_list_devices", "", voice, "InputDevice[]"},
    {"voice_start_mic_test", "[app], deviceName:text?", voice, "null"},
    {"voice_stop_mic_test", "[app]", voice, "null"},
    {"voice_start_hotkey_capture", "", voice, "null"},
    {"voice_stop_hotkey_capture", "", voice, "null"},
    {"voice_get_hotkey_status", "", voice, "text | null"},
    {"voice_hotkey_binding_answer", "", voice, "text | null"},
    {"voice_can_configure_hotkeys", "", voice, "bool"},
    {"voice_configure_hotkeys", "", voice, "null"},
    {"voice_get_quota", "[state], [app]", voice, "VoiceQuotaUpdate | null"},
    {"voice_claim_quota", "[state], [app]", voice, "VoiceQuotaUpdate | null"},
    // Workbench: tools, providers and configuration backups.
    {"list_tool_capabilities", "", workbench_providers, "ToolCapability[]"},
    {"list_providers", "app:text", workbench_providers, "ProviderView[]"},
    {"list_all_providers", "", workbench_providers, "ProviderView[]"},
    {"upsert_provider", "input:record", workbench_providers, "ProviderView", "ProviderInput"},
    {"duplicate_provider", "id:text", workbench_providers, "ProviderView"},
    {"delete_provider", "id:text", workbench_providers, "null"},
    {"reorder_providers", "app:text, orderedIds:texts", workbench_providers, "ProviderView[]"},
    {"activate_provider", "id:text", workbench_providers, "ProviderView"},
    {"reveal_provider_key", "id:text", workbench_providers, "text"},
    {"check_provider_drift", "app:text", workbench_providers, "ProviderDrift"},
    {"import_live_provider", "app:text, name:text?", workbench_providers, "ProviderView"},
    {"backfill_live_provider", "app:text", workbench_providers, "ProviderView"},
    {"preview_provider_write", "input:record", workbench_providers, "ProviderWritePreview[]", "ProviderInput"},
    {"test_provider", "id:text, mode:text?", workbench_providers, "ProviderProbeResult"},
    {"list_config_backups", "app:text?, limit:u64?", workbench_providers, "ConfigBackup[]"},
    {"preview_config_backup", "id:text", workbench_providers, "text"},
    {"restore_config_backup", "id:text", workbench_providers, "ConfigBackup"},
    // Workbench: MCP servers and prompts.
    {"list_mcp_servers", "", workbench_mcp, "McpServer[]"},
    {"upsert_mcp_server", "input:record", workbench_mcp, "McpServer", "McpServerInput"},
    {"toggle_mcp_app", "id:text, app:text, enabled:bool", workbench_mcp, "McpServer"},
    {"delete_mcp_server", "id:text, removeFromApps:bool?", workbench_mcp, "null"},
    {"import_live_mcp_servers", "", workbench_mcp, "McpImportResult"},
    {"import_mcp_json_snippet", "rawJson:text", workbench_mcp, "McpImportResult"},
    {"list_prompts", "app:text", workbench_mcp, "Prompt[]"},
    {"upsert_prompt", "input:record", workbench_mcp, "Prompt", "PromptInput"},
    {"delete_prompt", "id:text", workbench_mcp, "null"},
    {"activate_prompt", "id:text", workbench_mcp, "Prompt"},
    {"deactivate_prompt", "app:text", workbench_mcp, "null"},
    {"sync_live_prompt", "app:text", workbench_mcp, "Prompt[]"},
    {"prompt_live_status", "app:text", workbench_mcp, "PromptLiveStatus"},
    // Workbench: skills and bundles.
    {"list_skills", "", workbench_skills, "SkillEntry[]"},
    {"install_skill", "sourcePath:text, target:text", workbench_skills, "SkillInstallResult"},
    {"list_managed_skills", "", workbench_skills, "ManagedSkill[]"},
    {"import_skill_from_dir", "sourceDir:text", workbench_skills, "ManagedSkill"},
    {"toggle_skill_app", "slug:text, app:text, enabled:bool", workbench_skills, "SkillToggleResult"},
    {"uninstall_skill", "slug:text", workbench_skills, "null"},
    {"export_workbench_bundle", "options:record", workbench_skills, "text", "ExportOptions"},
    {"import_workbench_bundle", "rawJson:text, passphrase:text?", workbench_skills, "WorkbenchImportResult"},
}};

// The rows with their mode: the pool, or the main thread with its reason.
consteval std::array<CommandSpec, kRows.size()> with_modes() {
  // Works on a copy, because kRows is constant. Rows that no main-thread entry names keep the mode
  // they had there.
  std::array<CommandSpec, kRows.size()> out = kRows;
  for (const MainThreadRow& m : kMainThread) {
    // Starts again for each entry, so one command that matched cannot hide a later one that did
    // not.
    bool found = false;
    for (CommandSpec& c : out) {
      // The comparison covers the whole name. There is no break after a match, so the scan runs to
      // the end and would mark every row with that name.
      if (c.name != m.name) continue;
      // Mode and reason are set together, so each row marked here carries the explanation for it.
      // For resize_pinned_panel, that is main_thread with the text of kPlacesWindow.
      c.mode = CommandMode::main_thread;
      c.main_thread_reason = m.reason;
      found = true;
    }
    // This function runs only at compile time, where reaching a throw is an error, so a bad entry
    // stops the build and never becomes an exception in the running program. For example, if
    // move_panel were renamed in kRows but not in kMainThread, no row would match, found would
    // stay false and the build would fail here. Without this check the renamed command would
    // quietly lose its main-thread mark and run on the pool.
    if (!found || m.reason.empty()) throw "a main-thread command must be a row of the table and say why";
  }
  return out;
}
// This is the table to read from. Code that used kRows instead would miss the main-thread marks.
constexpr std::array<CommandSpec, kRows.size()> kCommands = with_modes();

}  // namespace

// The span refers to a constant with static storage, so it stays valid for the whole run, needs no
// copy and can be read from several threads at once.
std::span<const CommandSpec> command_table() { return kCommands; }

// Scans the rows in order and returns the first whose name is exactly equal, with no trimming or
// case folding, so "List_tasks" finds nothing. The pointer aims into the constant table: the
// caller does not own it and may keep it for as long as the program runs. An unknown name gives
// null, which must be checked before use.
const CommandSpec* find_command_spec(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Turns one registration down without throwing, so the caller can go on with the next command and
// several problems can be gathered in one run. The result is always false, which lets a caller
// record the problem and report failure in a single return statement.
bool CommandRegistry::refuse(std::string_view name, const std::string& why) {
  // Puts the command's name in front, in the form "list_tasks: reason", so that each stored
  // problem can be understood by itself. The name is copied into a string first because a
  // string_view cannot be joined with + here.
  std::string text = std::string(name) + ": " + why;
  // The log gets name and reason as separate fields, while the stored problem holds them joined.
  log::error("command_table", "command registration refused", {{"command", std::string(name)}, {"error", why}});
  // Problems are added in the order they occur and none is dropped, so a command refused twice
  // appears twice.
  problems_.push_back(std::move(text));
  return false;
}

}  // namespace quillmoth
