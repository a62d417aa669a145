// Generated from the back end's command table (app/src/ipc/command_table.cpp) by
// app/tools/command_contract_ts.cpp: do not edit. After changing the table, run
// `cmake --build <build folder> --target update_command_contract`.
import type * as T from './types';

// A command without payload keys.
export type NoArgs = Record<string, never>;

// The reply records the back end describes (app/src/ipc/reply_shapes.cpp).
// One day of the Codex work usage: "YYYY-MM-DD" and the day's figure.
export interface WorkDay {
  date: string;
  value: number;
}

// A month of Codex work usage; state is ready, cached, error, disabled or auth-required.
export interface WorkUsage {
  state: string;
  message: string;
  units: string | null;
  days: WorkDay[];
  syncedAt: string | null;
}

// The voice session as the HUD is told it (also "voice-state-changed").
export interface VoiceStateSnapshot {
  sessionId: number;
  phase: string;
  subStage: string | null;
  startedAtMs: number | null;
  message: string | null;
  text: string | null;
  durationMs: number | null;
}

// Whether the panel can sit at a screen edge in this session, and why not (null when it can); what else the settings' general section tells of the panel and the tray.
export interface PanelPlacement {
  atEdge: boolean;
  reason: string | null;
  notes: string[];
}

// Whether the pointer is over the panel or its menu.
export interface PanelPointer {
  over: boolean;
}

// The microphone's level and peak while recording, each 0 to 1.
export interface VoiceLevel {
  level: number;
  peak: number;
}

// The voice quota of the signed-in user, after the service told a new one.
export interface VoiceQuotaChange {
  quota: T.VoiceQuota | null;
  userId: string;
}

// Whether every folder watch is live, and the line about the fallback to periodic scans (null when live).
export interface FileWatching {
  live: boolean;
  notice: string | null;
}

// The payload keys of every command; the back end fills in its own parameters.
export interface CommandArgs {
  app_meta: NoArgs;
  debug_log: { message: string; };
  file_watching: NoArgs;
  restart_app: NoArgs;
  quit_app: NoArgs;
  get_settings: NoArgs;
  update_settings: { patch: T.SettingsPatch; };
  set_focus: { enabled: boolean; };
  mute_hour: NoArgs;
  storage_info: NoArgs;
  reload_settings_file: NoArgs;
  use_default_settings: NoArgs;
  list_tasks: NoArgs;
  mark_read: { taskId: string; };
  mark_all_read: NoArgs;
  list_usage_month: { month: string; };
  install_adapter: { source: string; };
  uninstall_adapter: { source: string; };
  adapter_install_status: { source: string; };
  adapter_bind_info: NoArgs;
  emit_adapter_test: { source: string; };
  move_panel: { x: number; y: number; };
  resize_panel: { width: number; height: number; };
  place_main_window: NoArgs;
  preview_dock: NoArgs;
  dock_after_drag: { x?: number | null; y?: number | null; };
  top_pin_target: { layout: string; dynamicIslandCompatible?: boolean | null; };
  set_panel_pinned: { pinned: boolean; };
  apply_panel_layout: { layout: string; x?: number | null; y?: number | null; dynamicIslandCompatible?: boolean | null; };
  prepare_panel_layout: { layout: string; x?: number | null; y?: number | null; dynamicIslandCompatible?: boolean | null; };
  resize_panel_frame: { width: number; height: number; pinned: boolean; };
  resize_pinned_panel: { width: number; height: number; };
  panel_placement: NoArgs;
  open_settings: NoArgs;
  open_work_usage: NoArgs;
  popup_panel_menu: NoArgs;
  hide_panel_menu: NoArgs;
  panel_menu_action: { action: string; };
  open_login: NoArgs;
  open_task: { taskId: string; };
  open_latest: NoArgs;
  browser_info: NoArgs;
  save_usage_share_image: { fileName: string; bytes: number[]; };
  save_workbench_bundle: { fileName: string; text: string; };
  open_workbench_bundle_file: NoArgs;
  widget_today_usage: NoArgs;
  widget_network: NoArgs;
  codex_work_usage_month: { month: string; refresh: boolean; };
  usage_collection_status: NoArgs;
  refresh_pricing: NoArgs;
  priced_usage_months: { months: string[]; };
  account_send_sms: { mobile: string; };
  account_login_mobile: { mobile: string; code: string; rememberMe?: boolean | null; };
  account_get_profile: NoArgs;
  account_logout: NoArgs;
  wechat_available: NoArgs;
  wechat_create: NoArgs;
  wechat_open: { sessionId: string; };
  wechat_status: { sessionId: string; };
  wechat_bind_mobile: { sessionId: string; mobile: string; code: string; };
  wechat_exchange: { sessionId: string; rememberMe?: boolean | null; };
  wechat_cancel: { sessionId: string; };
  community_create: NoArgs;
  community_open: { requestId: string; };
  community_status: { requestId: string; };
  community_exchange: { requestId: string; rememberMe?: boolean | null; };
  community_cancel: { requestId: string; };
  community_open_site: NoArgs;
  account_confirmation_get: NoArgs;
  account_confirmation_respond: { id: string; approved: boolean; };
  voice_get_state: NoArgs;
  voice_dismiss_hud: NoArgs;
  voice_cancel: { sessionId?: number | null; };
  voice_copy_and_dismiss: { text?: string | null; };
  voice_copy_history_text: { text: string; };
  voice_list_history: { limit?: number | null; query?: string | null; };
  voice_clear_history: NoArgs;
  voice_delete_history: { id: string; };
  voice_list_devices: NoArgs;
  voice_start_mic_test: { deviceName?: string | null; };
  voice_stop_mic_test: NoArgs;
  voice_start_hotkey_capture: NoArgs;
  voice_stop_hotkey_capture: NoArgs;
  voice_get_hotkey_status: NoArgs;
  voice_hotkey_binding_answer: NoArgs;
  voice_can_configure_hotkeys: NoArgs;
  voice_configure_hotkeys: NoArgs;
  voice_get_quota: NoArgs;
  voice_claim_quota: NoArgs;
  list_tool_capabilities: NoArgs;
  list_providers: { app: string; };
  list_all_providers: NoArgs;
  upsert_provider: { input: T.ProviderInput; };
  duplicate_provider: { id: string; };
  delete_provider: { id: string; };
  reorder_providers: { app: string; orderedIds: string[]; };
  activate_provider: { id: string; };
  reveal_provider_key: { id: string; };
  check_provider_drift: { app: string; };
  import_live_provider: { app: string; name?: string | null; };
  backfill_live_provider: { app: string; };
  preview_provider_write: { input: T.ProviderInput; };
  test_provider: { id: string; mode?: string | null; };
  list_config_backups: { app?: string | null; limit?: number | null; };
  preview_config_backup: { id: string; };
  restore_config_backup: { id: string; };
  list_mcp_servers: NoArgs;
  upsert_mcp_server: { input: T.McpServerInput; };
  toggle_mcp_app: { id: string; app: string; enabled: boolean; };
  delete_mcp_server: { id: string; removeFromApps?: boolean | null; };
  import_live_mcp_servers: NoArgs;
  import_mcp_json_snippet: { rawJson: string; };
  list_prompts: { app: string; };
  upsert_prompt: { input: T.PromptInput; };
  delete_prompt: { id: string; };
  activate_prompt: { id: string; };
  deactivate_prompt: { app: string; };
  sync_live_prompt: { app: string; };
  prompt_live_status: { app: string; };
  list_skills: NoArgs;
  install_skill: { sourcePath: string; target: string; };
  list_managed_skills: NoArgs;
  import_skill_from_dir: { sourceDir: string; };
  toggle_skill_app: { slug: string; app: string; enabled: boolean; };
  uninstall_skill: { slug: string; };
  export_workbench_bundle: { options: T.ExportOptions; };
  import_workbench_bundle: { rawJson: string; passphrase?: string | null; };
}

// The value each command replies with; a failure rejects with its kind and text instead.
export interface CommandReplies {
  app_meta: T.AppMeta;
  debug_log: null;
  file_watching: FileWatching;
  restart_app: never;
  quit_app: null;
  get_settings: T.PersistedSettings;
  update_settings: T.PersistedSettings;
  set_focus: T.PersistedSettings;
  mute_hour: T.PersistedSettings;
  storage_info: T.StorageInfo;
  reload_settings_file: T.PersistedSettings;
  use_default_settings: T.PersistedSettings;
  list_tasks: T.TaskRecord[];
  mark_read: null;
  mark_all_read: null;
  list_usage_month: T.DailyUsageRow[];
  install_adapter: T.AdapterStatus;
  uninstall_adapter: T.AdapterStatus;
  adapter_install_status: T.AdapterStatus;
  adapter_bind_info: T.AdapterBindInfo;
  emit_adapter_test: T.AdapterTestResult;
  move_panel: null;
  resize_panel: null;
  place_main_window: null;
  preview_dock: T.DockSide | null;
  dock_after_drag: T.DockChange;
  top_pin_target: T.DockChange;
  set_panel_pinned: null;
  apply_panel_layout: null;
  prepare_panel_layout: null;
  resize_panel_frame: T.DockChange;
  resize_pinned_panel: T.DockChange;
  panel_placement: PanelPlacement;
  open_settings: null;
  open_work_usage: null;
  popup_panel_menu: null;
  hide_panel_menu: null;
  panel_menu_action: null;
  open_login: null;
  open_task: string | null;
  open_latest: null;
  browser_info: T.BrowserInfo;
  save_usage_share_image: string;
  save_workbench_bundle: string | null;
  open_workbench_bundle_file: T.BundleFile | null;
  widget_today_usage: T.WidgetTodayUsage;
  widget_network: T.WidgetNetworkStatus;
  codex_work_usage_month: WorkUsage;
  usage_collection_status: T.UsageStatusItem[];
  refresh_pricing: T.PricingStatus;
  priced_usage_months: T.PricedUsageMonths;
  account_send_sms: null;
  account_login_mobile: T.AccountProfile;
  account_get_profile: T.AccountProfile | null;
  account_logout: null;
  wechat_available: T.Availability;
  wechat_create: T.WechatSession;
  wechat_open: null;
  wechat_status: T.WechatStatus;
  wechat_bind_mobile: T.WechatStatus;
  wechat_exchange: T.AccountProfile;
  wechat_cancel: null;
  community_create: T.Handle;
  community_open: null;
  community_status: T.StatusResult;
  community_exchange: T.AccountProfile;
  community_cancel: null;
  community_open_site: null;
  account_confirmation_get: T.ConfirmationRequest | null;
  account_confirmation_respond: null;
  voice_get_state: VoiceStateSnapshot;
  voice_dismiss_hud: null;
  voice_cancel: null;
  voice_copy_and_dismiss: null;
  voice_copy_history_text: null;
  voice_list_history: T.VoiceHistoryEntry[];
  voice_clear_history: null;
  voice_delete_history: null;
  voice_list_devices: T.InputDevice[];
  voice_start_mic_test: null;
  voice_stop_mic_test: null;
  voice_start_hotkey_capture: null;
  voice_stop_hotkey_capture: null;
  voice_get_hotkey_status: string | null;
  voice_hotkey_binding_answer: string | null;
  voice_can_configure_hotkeys: boolean;
  voice_configure_hotkeys: null;
  voice_get_quota: T.VoiceQuota;
  voice_claim_quota: T.VoiceQuota;
  list_tool_capabilities: T.ToolCapability[];
  list_providers: T.ProviderView[];
  list_all_providers: T.ProviderView[];
  upsert_provider: T.ProviderView;
  duplicate_provider: T.ProviderView;
  delete_provider: null;
  reorder_providers: T.ProviderView[];
  activate_provider: T.ProviderView;
  reveal_provider_key: string;
  check_provider_drift: T.ProviderDrift;
  import_live_provider: T.ProviderView;
  backfill_live_provider: T.ProviderView;
  preview_provider_write: T.ProviderWritePreview[];
  test_provider: T.ProviderProbeResult;
  list_config_backups: T.ConfigBackup[];
  preview_config_backup: string;
  restore_config_backup: T.ConfigBackup;
  list_mcp_servers: T.McpServer[];
  upsert_mcp_server: T.McpServer;
  toggle_mcp_app: T.McpServer;
  delete_mcp_server: null;
  import_live_mcp_servers: T.McpImportResult;
  import_mcp_json_snippet: T.McpImportResult;
  list_prompts: T.Prompt[];
  upsert_prompt: T.Prompt;
  delete_prompt: null;
  activate_prompt: T.Prompt;
  deactivate_prompt: null;
  sync_live_prompt: T.Prompt[];
  prompt_live_status: T.PromptLiveStatus;
  list_skills: T.SkillEntry[];
  install_skill: T.SkillInstallResult;
  list_managed_skills: T.ManagedSkill[];
  import_skill_from_dir: T.ManagedSkill;
  toggle_skill_app: T.SkillToggleResult;
  uninstall_skill: null;
  export_workbench_bundle: string;
  import_workbench_bundle: T.WorkbenchImportResult;
}

export type CommandName = keyof CommandArgs;

// The events the back end pushes (app/src/ipc/event_table.h) and each one's payload.
export interface EventPayloads {
  'tasks-updated': T.TaskRecord[];
  'surface-updated': T.SurfaceState;
  'settings-changed': null;
  'dock-changed': T.DockChange;
  'pinned-reanchor': T.DockChange;
  'panel-layout': string;
  'panel-menu-opened': null;
  'panel-pointer': PanelPointer;
  'providers-changed': string;
  'pricing-updated': null;
  'usage-updated': null;
  'usage-status-updated': null;
  'voice-state-changed': VoiceStateSnapshot;
  'voice-level': VoiceLevel;
  'voice-hotkey-preview': T.HotkeyPreview;
  'voice-hotkey-cancelled': null;
  'voice-history-updated': null;
  'quillmoth-voice-quota-changed': VoiceQuotaChange;
  'quillmoth-account-changed': T.AccountProfile | null;
}

export type EventName = keyof EventPayloads;
