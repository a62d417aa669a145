// Generated from the back end's command table (app/src/ipc/command_table.cpp) by
// app/tools/command_contract_ts.cpp: do not edit. After changing the table, run
// `cmake --build <build folder> --target update_command_contract`.

// A command without payload keys.
export type NoArgs = Record<string, never>;

// The kinds of a failed command (app/src/base/util/result.h), as a failure carries them
// beside its text: a view decides by the kind and shows the text.
export type ErrorKind = 'other' | 'not_found' | 'refused' | 'damaged' | 'busy' | 'io' | 'no_space' | 'unknown_command';

// The reply records the back end describes (app/src/ipc/reply_shapes_*.cpp).
// The program's names and version, and what its panel can do.
export interface AppMeta {
  name: string;
  displayName: string;
  version: string;
  dataDirName: string;
  fixedOverlaySurface: boolean;
  widgetPanelSupported: boolean;
}

// Whether every folder watch is live, and the line about the fallback to periodic scans (null when live).
export interface FileWatching {
  live: boolean;
  notice: string | null;
}

// The button a task offers, and the link it opens.
export interface TaskAction {
  label: string;
  deepLink?: string;
}

// One task of an agent as the panel lists it; source and status are the back end's words.
export interface TaskRecord {
  id: string;
  source: string;
  title: string;
  summary?: string;
  status: string;
  startedAt?: string;
  updatedAt: string;
  completedAt?: string;
  unread: boolean;
  action?: TaskAction;
}

// The panel with nothing to show.
export interface SurfaceIdle {
  kind: 'idle';
}

// The panel showing a task at work, waiting or failed.
export interface SurfaceTask {
  kind: 'working' | 'waiting' | 'failed';
  task: TaskRecord;
}

// The panel showing the latest unread completed task, and how many there are when more than one.
export interface SurfaceCompleted {
  kind: 'completed';
  task: TaskRecord;
  unread: boolean;
  merged_count?: number;
}

// What the panel shows (also "surface-updated").
export type SurfaceState = SurfaceIdle | SurfaceTask | SurfaceCompleted;

// The screen edge the panel sits at.
export type DockSide = 'top' | 'left' | 'right';

// Where the panel docks after a drag or a resize, and whether it is only a preview.
export interface DockChange {
  side: DockSide;
  along: number;
  preview: boolean;
  x: number;
  y: number;
}

// Which agents' hooks and monitors are switched on.
export interface AdapterToggles {
  codex: boolean;
  cursor: boolean;
  grokCli: boolean;
  geminiCli: boolean;
  workBuddy: boolean;
  marvis: boolean;
  dshDesktop: boolean;
  zcode: boolean;
  antigravity: boolean;
}

// How the voice hotkey records: while held, or from one press to the next.
export type VoiceTriggerMode = 'hold' | 'toggle';

// One voice hotkey; its own trigger mode only where it differs.
export interface VoiceHotkeySpec {
  key: string;
  modifiers: string[];
  vkCode: number;
  triggerMode?: VoiceTriggerMode;
}

// The voice input settings.
export interface VoiceSettings {
  enabled: boolean;
  hotkey: VoiceHotkeySpec;
  hotkeys: VoiceHotkeySpec[];
  triggerMode: VoiceTriggerMode;
  inputDevice?: string;
  restoreClipboard: boolean;
  playSoundCues: boolean;
  maxDurationSecs: number;
  saveHistory: boolean;
}

// The panel's remembered place on one monitor.
export interface MonitorDock {
  side: DockSide;
  along: number;
}

// The settings as saved; absent members are unset.
export interface PersistedSettings {
  settingsTheme: 'light' | 'dark';
  dockSide: DockSide;
  dynamicIslandCompatible: boolean;
  alwaysOnTop: boolean;
  autoPinWhileRunning: boolean;
  autostart: boolean;
  mutedUntil?: string;
  focusMode: boolean;
  historyRetentionDays: number;
  cacheDirectory?: string;
  browserPath?: string;
  adapters: AdapterToggles;
  voice: VoiceSettings;
  monitorDocks: Record<string, MonitorDock>;
  doubleClickAction: string;
}

// Where the data lives and what the running program has to tell about it.
export interface StorageInfo {
  defaultDirectory: string;
  activeDirectory: string;
  configuredDirectory: string | null;
  restartRequired: boolean;
  settingsRefused?: string;
  cacheDirRefused?: string;
  inboxProblems?: string[];
}

// How far the move of the cache directory's stores is, in bytes or rows; finished once at the end.
export interface CacheMoveProgress {
  done: number;
  total: number;
  unit: 'bytes' | 'rows';
  finished: boolean;
}

// One agent's hook install state. hooksWritten: our hooks are in the agent's file (with the bridge missing, a repair writes it again); folderRefused: the agent's folder is not safe to write in.
export interface AdapterStatus {
  source: string;
  installed: boolean;
  configPath: string;
  bridgeInstalled: boolean;
  requiresTrust: boolean;
  message: string;
  trust: 'trusted' | 'untrusted' | 'modified' | 'disabled' | null;
  hooksWritten: boolean;
  folderRefused: boolean;
}

// The outcome of a test event sent for an agent.
export interface AdapterTestResult {
  ok: boolean;
  viaBridge: boolean;
  message: string;
}

// The inbox folder and the bridge program the hooks send through.
export interface AdapterBindInfo {
  inboxDir: string;
  bridgePath: string;
  bridgeFound: boolean;
}

// Whether the panel can sit at a screen edge in this session, and why not (null when it can); what else the settings' general section tells of the panel and the tray.
export interface PanelPlacement {
  atEdge: boolean;
  reason: string | null;
  notes: string[];
}

// A bundle file the user picked in the native chooser, read by the back end.
export interface BundleFile {
  path: string;
  name: string;
  text: string;
}

// Whether the pointer is over the panel or its menu.
export interface PanelPointer {
  over: boolean;
}

// Today's tokens for the panel's widget.
export interface WidgetTodayUsage {
  date: string;
  inputTokens: number;
  outputTokens: number;
  totalTokens: number;
}

// One service the network widget tried, and how fast it answered.
export interface ServiceProbe {
  service: string;
  reachable: boolean;
  latencyMs: number | null;
}

// The network widget: the connection, and the first service that answered.
export interface WidgetNetworkStatus {
  connectionType: string;
  status: string;
  foreignReachable: boolean;
  reachableService: string | null;
  latencyMs: number | null;
  probes: ServiceProbe[];
  checkedAt: string;
}

// An installed browser.
export interface BrowserEntry {
  name: string;
  path: string;
}

// The desktop's default browser and the others installed.
export interface BrowserInfo {
  systemDefaultName: string;
  systemDefaultPath: string | null;
  browsers: BrowserEntry[];
}

// The cost of usage rows: usd and cny summed; pricedTokens had a price, currentReferenceTokens a fallback rate.
export interface UsageCost {
  usd: number;
  cny: number;
  pricedTokens: number;
  currentReferenceTokens: number;
}

// One day, source and model of usage; cost is null in unpriced lists.
export interface DailyUsageRow {
  date: string;
  source: string;
  model: string | null;
  contextTier: string;
  inputTokens: number;
  cachedInputTokens: number;
  outputTokens: number;
  reasoningTokens: number;
  totalTokens: number;
  cost: UsageCost | null;
}

// How the usage collection of one source is doing.
export interface UsageStatusItem {
  source: string;
  state: string;
  message: string;
  checkedAt: string;
}

// What is known about the price catalogue; times are RFC 3339 texts.
export interface PricingStatus {
  version: number | null;
  updatedAt: string | null;
  lastCheckedAt: string | null;
  nextCheckAt: string | null;
  stale: boolean;
  error: string | null;
  usdCny: number | null;
  fxAsOf: string | null;
}

// Usage rows with their cost, and the catalogue that priced them.
export interface PricedUsageMonths {
  rows: DailyUsageRow[];
  pricing: PricingStatus;
}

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

// The microphone's level and peak while recording, each 0 to 1.
export interface VoiceLevel {
  level: number;
  peak: number;
}

// The keys held so far while a voice hotkey is captured.
export interface HotkeyPreview {
  modifiers: string[];
  key: string | null;
  vkCode: number;
  complete: boolean;
}

// A microphone, and whether it is the system's default.
export interface InputDevice {
  name: string;
  isDefault: boolean;
}

// One saved voice input, with the models and the times it took.
export interface VoiceHistoryEntry {
  id: string;
  createdAt: string;
  durationMs: number;
  pipelineMode: string;
  asrModel: string | null;
  polishModel: string | null;
  rawText: string | null;
  finalText: string;
  targetApp: string | null;
  status: string;
  errorMessage: string | null;
  asrMs: number | null;
  polishMs: number | null;
}

// The signed-in account; the mobile number arrives masked.
export interface AccountProfile {
  userId: string;
  mobile: string | null;
  nickname: string | null;
  avatarUrl: string | null;
}

// The account's speech quota as the service reports it.
export interface VoiceQuota {
  claimed: boolean;
  limit: number;
  used: number;
  remaining: number;
  resetsAt: string;
  available: boolean;
  reason: string | null;
}

// The voice quota with its keys in byte order, as the quota event carries it.
export interface SortedVoiceQuota {
  available: boolean;
  claimed: boolean;
  limit: number;
  reason: string | null;
  remaining: number;
  resetsAt: string;
  used: number;
}

// The signed-in user's voice quota as the quota commands read or claim it.
export interface VoiceQuotaUpdate {
  userId: string;
  quota: VoiceQuota;
}

// The voice quota of the signed-in user, after the service told a new one.
export interface VoiceQuotaChange {
  quota: SortedVoiceQuota | null;
  userId: string;
}

// Whether WeChat sign-in is offered; reason only when it is not.
export interface Availability {
  enabled: boolean;
  reason?: string;
}

// A started WeChat QR session (its poll token stays in the back end).
export interface WechatSession {
  sessionId: string;
  authorizeUrl: string;
  expiresIn: number;
}

// Where a WeChat QR sign-in stands.
export type WechatStatus = 'PENDING' | 'PROCESSING' | 'BIND_REQUIRED' | 'AUTHORIZED' | 'DENIED' | 'FAILED' | 'EXPIRED' | 'CONSUMED';

// A community sign-in request.
export interface Handle {
  requestId: string;
  expiresIn: number;
}

// The community sign-in's status.
export interface StatusResult {
  status: 'PENDING' | 'AUTHORIZED' | 'CONSUMED' | 'DENIED' | 'EXPIRED';
  target: string | null;
  expiresIn: number;
  user: AccountProfile | null;
}

// What the account confirmation window asks.
export type ConfirmationKind = 'authorize-web' | 'switch-desktop' | 'notice';

// The question the account confirmation window shows.
export interface ConfirmationRequest {
  id: string;
  kind: ConfirmationKind;
  account?: AccountProfile;
  currentAccount?: AccountProfile;
  communityHost?: string;
  message?: string;
  expiresAt: number;
}

// One managed agent app: what the workbench manages for it, and where its files are.
export interface ToolCapability {
  id: string;
  name: string;
  adapterSource: string | null;
  provider: boolean;
  mcp: boolean;
  prompts: boolean;
  skills: boolean;
  providerConfigPath: string | null;
  providerHint: string | null;
  mcpConfigPath: string | null;
  promptConfigPath: string | null;
  skillsDirPath: string | null;
  detected: boolean;
}

// A provider's model names and extra settings; each key only when set.
export interface ProviderConfigExt {
  haikuModel?: string;
  sonnetModel?: string;
  opusModel?: string;
  smallFastModel?: string;
  reasoningEffort?: string;
  envKey?: string;
  extraEnv?: Record<string, string>;
  httpHeaders?: Record<string, string>;
}

// A saved model provider, its key masked.
export interface ProviderView {
  id: string;
  app: string;
  kind: string;
  presetId: string | null;
  name: string;
  baseUrl: string;
  maskedApiKey: string | null;
  hasApiKey: boolean;
  model: string | null;
  protocol: string | null;
  authMode: string;
  config: ProviderConfigExt;
  notes: string | null;
  sortOrder: number;
  active: boolean;
  lastProbeOk: boolean | null;
  lastProbeMs: number | null;
  lastProbeAt: number | null;
  createdAt: number;
  updatedAt: number;
}

// What an agent's live files say against what the workbench last recorded.
export interface ProviderDrift {
  app: string;
  drifted: boolean;
  summary: string;
  liveBaseUrl: string | null;
  liveModel: string | null;
  staleAuthWarning: string | null;
  canImport: boolean;
}

// One file activation would write, the key masked.
export interface ProviderWritePreview {
  path: string;
  format: string;
  content: string;
}

// The outcome of one provider probe.
export interface ProviderProbeResult {
  ok: boolean;
  message: string;
  latencyMs: number;
  mode: string;
  statusCode: number | null;
}

// A copy of an agent's config file taken before the workbench wrote it.
export interface ConfigBackup {
  id: string;
  app: string;
  scope: string;
  targetPath: string;
  backupPath: string;
  reason: string;
  createdAt: number;
  exists: boolean;
  sizeBytes: number;
}

// How an MCP server is started or reached; each key only when set.
export interface McpServerSpec {
  command?: string;
  args?: string[];
  url?: string;
  env?: Record<string, string>;
  headers?: Record<string, string>;
  cwd?: string;
}

// Which agent apps an MCP server is given to.
export interface McpEnabledApps {
  'claude-code': boolean;
  codex: boolean;
  cursor: boolean;
  'gemini-cli': boolean;
}

// A saved MCP server and the agent apps it is given to.
export interface McpServer {
  id: string;
  name: string;
  transport: string;
  spec: McpServerSpec;
  enabledApps: McpEnabledApps;
  description: string | null;
  createdAt: number;
  updatedAt: number;
}

// A server left out of an import, and why.
export interface SkippedServer {
  name: string;
  reason: string;
}

// What an MCP import took in and left out.
export interface McpImportResult {
  imported: number;
  updated: number;
  items: McpServer[];
  skipped: SkippedServer[];
}

// One prompt preset of an agent app; the enabled one is what the app's prompt file holds.
export interface Prompt {
  id: string;
  app: string;
  name: string;
  content: string;
  description: string | null;
  enabled: boolean;
  createdAt: number;
  updatedAt: number;
}

// An app's prompt file: whether it is there and whether it changed since it was last written or taken in.
export interface PromptLiveStatus {
  app: string;
  filePath: string;
  exists: boolean;
  drifted: boolean;
  activeId: string | null;
}

// One skill of the agents' own folders.
export interface SkillEntry {
  id: string;
  name: string;
  description: string;
  source: string;
  path: string;
}

// Where an installed skill went.
export interface SkillInstallResult {
  targetPath: string;
}

// How a skill reaches an agent's folder: a link to the repository or a copy.
export type SkillSyncMode = 'link' | 'copy';

// One agent folder holding a managed skill, linked or copied.
export interface SkillLocation {
  app: string;
  path: string;
  syncMode: SkillSyncMode;
}

// One managed skill: the repository folder and the agent folders of one slug.
export interface ManagedSkill {
  slug: string;
  name: string;
  description: string;
  inRepo: boolean;
  repoPath: string | null;
  primaryPath: string;
  enabledApps: Record<string, boolean>;
  appSyncModes: Record<string, SkillSyncMode>;
  locations: SkillLocation[];
}

// A skill given to or taken from an agent app, and how it got there.
export interface SkillToggleResult {
  slug: string;
  app: string;
  enabled: boolean;
  syncMode: 'link' | 'copy' | 'none';
  targetPath: string;
}

// What a bundle import restored; secretsNotRestored: MCP servers whose env and header values stayed empty; mcpSkipped: servers left out.
export interface WorkbenchImportResult {
  providersImported: number;
  mcpImported: number;
  promptsImported: number;
  wasEncrypted: boolean;
  secretsNotRestored: string[];
  mcpSkipped: SkippedServer[];
}

// The records the page sends, which the page declares (src/types.ts) and hands to
// CommandArgsWith: this file takes nothing from the page.
export type SentRecordName = 'ExportOptions' | 'McpServerInput' | 'PromptInput' | 'ProviderInput' | 'SettingsPatch';

// The payload keys of every command, R giving the page's sent records; the back end fills
// in its own parameters.
export interface CommandArgsWith<R extends Record<SentRecordName, unknown>> {
  app_meta: NoArgs;
  debug_log: { message: string; };
  file_watching: NoArgs;
  restart_app: NoArgs;
  quit_app: NoArgs;
  get_settings: NoArgs;
  update_settings: { patch: R['SettingsPatch']; };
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
  upsert_provider: { input: R['ProviderInput']; };
  duplicate_provider: { id: string; };
  delete_provider: { id: string; };
  reorder_providers: { app: string; orderedIds: string[]; };
  activate_provider: { id: string; };
  reveal_provider_key: { id: string; };
  check_provider_drift: { app: string; };
  import_live_provider: { app: string; name?: string | null; };
  backfill_live_provider: { app: string; };
  preview_provider_write: { input: R['ProviderInput']; };
  test_provider: { id: string; mode?: string | null; };
  list_config_backups: { app?: string | null; limit?: number | null; };
  preview_config_backup: { id: string; };
  restore_config_backup: { id: string; };
  list_mcp_servers: NoArgs;
  upsert_mcp_server: { input: R['McpServerInput']; };
  toggle_mcp_app: { id: string; app: string; enabled: boolean; };
  delete_mcp_server: { id: string; removeFromApps?: boolean | null; };
  import_live_mcp_servers: NoArgs;
  import_mcp_json_snippet: { rawJson: string; };
  list_prompts: { app: string; };
  upsert_prompt: { input: R['PromptInput']; };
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
  export_workbench_bundle: { options: R['ExportOptions']; };
  import_workbench_bundle: { rawJson: string; passphrase?: string | null; };
}

// The value each command replies with; a failure rejects with its kind and text instead.
export interface CommandReplies {
  app_meta: AppMeta;
  debug_log: null;
  file_watching: FileWatching;
  restart_app: never;
  quit_app: null;
  get_settings: PersistedSettings;
  update_settings: PersistedSettings;
  set_focus: PersistedSettings;
  mute_hour: PersistedSettings;
  storage_info: StorageInfo;
  reload_settings_file: PersistedSettings;
  use_default_settings: PersistedSettings;
  list_tasks: TaskRecord[];
  mark_read: null;
  mark_all_read: null;
  list_usage_month: DailyUsageRow[];
  install_adapter: AdapterStatus;
  uninstall_adapter: AdapterStatus;
  adapter_install_status: AdapterStatus;
  adapter_bind_info: AdapterBindInfo;
  emit_adapter_test: AdapterTestResult;
  move_panel: null;
  resize_panel: null;
  place_main_window: null;
  preview_dock: DockSide | null;
  dock_after_drag: DockChange;
  top_pin_target: DockChange;
  set_panel_pinned: null;
  apply_panel_layout: null;
  prepare_panel_layout: null;
  resize_panel_frame: DockChange;
  resize_pinned_panel: DockChange;
  panel_placement: PanelPlacement;
  open_settings: null;
  open_work_usage: null;
  popup_panel_menu: null;
  hide_panel_menu: null;
  panel_menu_action: null;
  open_login: null;
  open_task: string | null;
  open_latest: null;
  browser_info: BrowserInfo;
  save_usage_share_image: string;
  save_workbench_bundle: string | null;
  open_workbench_bundle_file: BundleFile | null;
  widget_today_usage: WidgetTodayUsage;
  widget_network: WidgetNetworkStatus;
  codex_work_usage_month: WorkUsage;
  usage_collection_status: UsageStatusItem[];
  refresh_pricing: PricingStatus;
  priced_usage_months: PricedUsageMonths;
  account_send_sms: null;
  account_login_mobile: AccountProfile;
  account_get_profile: AccountProfile | null;
  account_logout: null;
  wechat_available: Availability;
  wechat_create: WechatSession;
  wechat_open: null;
  wechat_status: WechatStatus;
  wechat_bind_mobile: WechatStatus;
  wechat_exchange: AccountProfile;
  wechat_cancel: null;
  community_create: Handle;
  community_open: null;
  community_status: StatusResult;
  community_exchange: AccountProfile;
  community_cancel: null;
  community_open_site: null;
  account_confirmation_get: ConfirmationRequest | null;
  account_confirmation_respond: null;
  voice_get_state: VoiceStateSnapshot;
  voice_dismiss_hud: null;
  voice_cancel: null;
  voice_copy_and_dismiss: null;
  voice_copy_history_text: null;
  voice_list_history: VoiceHistoryEntry[];
  voice_clear_history: null;
  voice_delete_history: null;
  voice_list_devices: InputDevice[];
  voice_start_mic_test: null;
  voice_stop_mic_test: null;
  voice_start_hotkey_capture: null;
  voice_stop_hotkey_capture: null;
  voice_get_hotkey_status: string | null;
  voice_hotkey_binding_answer: string | null;
  voice_can_configure_hotkeys: boolean;
  voice_configure_hotkeys: null;
  voice_get_quota: VoiceQuotaUpdate | null;
  voice_claim_quota: VoiceQuotaUpdate | null;
  list_tool_capabilities: ToolCapability[];
  list_providers: ProviderView[];
  list_all_providers: ProviderView[];
  upsert_provider: ProviderView;
  duplicate_provider: ProviderView;
  delete_provider: null;
  reorder_providers: ProviderView[];
  activate_provider: ProviderView;
  reveal_provider_key: string;
  check_provider_drift: ProviderDrift;
  import_live_provider: ProviderView;
  backfill_live_provider: ProviderView;
  preview_provider_write: ProviderWritePreview[];
  test_provider: ProviderProbeResult;
  list_config_backups: ConfigBackup[];
  preview_config_backup: string;
  restore_config_backup: ConfigBackup;
  list_mcp_servers: McpServer[];
  upsert_mcp_server: McpServer;
  toggle_mcp_app: McpServer;
  delete_mcp_server: null;
  import_live_mcp_servers: McpImportResult;
  import_mcp_json_snippet: McpImportResult;
  list_prompts: Prompt[];
  upsert_prompt: Prompt;
  delete_prompt: null;
  activate_prompt: Prompt;
  deactivate_prompt: null;
  sync_live_prompt: Prompt[];
  prompt_live_status: PromptLiveStatus;
  list_skills: SkillEntry[];
  install_skill: SkillInstallResult;
  list_managed_skills: ManagedSkill[];
  import_skill_from_dir: ManagedSkill;
  toggle_skill_app: SkillToggleResult;
  uninstall_skill: null;
  export_workbench_bundle: string;
  import_workbench_bundle: WorkbenchImportResult;
}

export type CommandName = keyof CommandArgsWith<Record<SentRecordName, unknown>>;

// The events the back end pushes (app/src/ipc/event_table.h) and each one's payload.
export interface EventPayloads {
  'tasks-updated': TaskRecord[];
  'surface-updated': SurfaceState;
  'settings-changed': null;
  'cache-move-progress': CacheMoveProgress;
  'dock-changed': DockChange;
  'pinned-reanchor': DockChange;
  'panel-layout': string;
  'panel-menu-opened': null;
  'panel-pointer': PanelPointer;
  'providers-changed': string;
  'pricing-updated': null;
  'usage-updated': null;
  'usage-status-updated': null;
  'voice-state-changed': VoiceStateSnapshot;
  'voice-level': VoiceLevel;
  'voice-hotkey-preview': HotkeyPreview;
  'voice-hotkey-cancelled': null;
  'voice-history-updated': null;
  'quillmoth-voice-quota-changed': VoiceQuotaChange;
  'quillmoth-account-changed': AccountProfile | null;
}

export type EventName = keyof EventPayloads;
