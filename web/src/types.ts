// The records the back end sends to the page, as the command and event contract shapes them;
// the few the back end describes itself are in contract.generated.ts, the only place they stand.
// Optional members are absent (never null) unless stated.

export type TaskSource =
  | 'codex' | 'cursor' | 'grok-cli' | 'gemini-cli' | 'workbuddy' | 'marvis'
  | 'dsh-desktop' | 'zcode' | 'antigravity' | 'unknown';

export type TaskStatus = 'unknown' | 'running' | 'waiting' | 'completed' | 'failed' | 'cancelled';

export interface TaskAction {
  label: string;
  deepLink?: string;
}

export interface TaskRecord {
  id: string;
  source: TaskSource | string;
  title: string;
  summary?: string;
  status: TaskStatus | string;
  startedAt?: string;
  updatedAt: string;
  completedAt?: string;
  unread: boolean;
  action?: TaskAction;
}

export type SurfaceState =
  | { kind: 'idle' }
  | { kind: 'working' | 'waiting' | 'failed'; task: TaskRecord }
  | { kind: 'completed'; task: TaskRecord; unread: true; merged_count?: number };

export type DockSide = 'top' | 'left' | 'right';

export interface DockChange {
  side: DockSide;
  along: number;
  preview: boolean;
  x: number;
  y: number;
}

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

export type VoiceTriggerMode = 'hold' | 'toggle';

export interface VoiceHotkeySpec {
  key: string;
  modifiers: string[];
  vkCode: number;
  triggerMode?: VoiceTriggerMode;
}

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

// What "voice-hotkey-preview" carries while a hotkey is captured.
export interface HotkeyPreview {
  modifiers: string[];
  key: string | null;
  vkCode: number;
  complete: boolean;
}

export interface InputDevice {
  name: string;
  isDefault: boolean;
}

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
  monitorDocks: Record<string, { side: DockSide; along: number }>;
  doubleClickAction: string;
}

export interface AdapterStatus {
  source: string;
  installed: boolean;
  configPath: string;
  bridgeInstalled: boolean;
  requiresTrust: boolean;
  message: string;
  // Codex, once its hooks are written: whether Codex trusts them as they are now, or
  // whether the user turned them off in Codex.
  trust: 'trusted' | 'untrusted' | 'modified' | 'disabled' | null;
}

export interface AdapterTestResult {
  ok: boolean;
  viaBridge: boolean;
  message: string;
}

export interface AdapterBindInfo {
  inboxDir: string;
  bridgePath: string;
  bridgeFound: boolean;
}

export interface StorageInfo {
  defaultDirectory: string;
  activeDirectory: string;
  configuredDirectory: string | null;
  restartRequired: boolean;
  // Set while the defaults stand in for a settings file refused at start.
  settingsRefused?: string;
  // Why the configured cache directory was not taken at start (the default is in use).
  cacheDirRefused?: string;
  // What the running inbox has to tell: an inbox folder gone, a full disk.
  inboxProblems?: string[];
}

export interface AppMeta {
  name: string;
  displayName: string;
  version: string;
  dataDirName: string;
  fixedOverlaySurface: boolean;
  widgetPanelSupported: boolean;
}

// A partial settings change: absent or null members stay as they are; "adapters" and
// "voice" replace the whole record; an empty "cacheDirectory" or "browserPath" clears it.
export type SettingsPatch = {
  [K in Exclude<keyof PersistedSettings, 'monitorDocks'>]?: PersistedSettings[K] | null;
};

export interface WidgetTodayUsage {
  date: string;
  inputTokens: number;
  outputTokens: number;
  totalTokens: number;
}

export interface ServiceProbe {
  service: string;
  reachable: boolean;
  latencyMs: number | null;
}

export interface WidgetNetworkStatus {
  connectionType: string;
  status: 'internet' | 'local' | 'offline' | string;
  foreignReachable: boolean;
  reachableService: string | null;
  latencyMs: number | null;
  probes: ServiceProbe[];
  checkedAt: string;
}

// A bundle file the user picked in the native chooser, read by the back end.
export interface BundleFile {
  path: string;
  name: string;
  text: string;
}

export interface BrowserEntry {
  name: string;
  path: string;
}

export interface BrowserInfo {
  systemDefaultName: string;
  systemDefaultPath: string | null;
  browsers: BrowserEntry[];
}

// The cost of usage rows: usd and cny summed over the rows; pricedTokens counts the tokens
// that had a price, currentReferenceTokens those priced with a fallback rate.
export interface UsageCost {
  usd: number;
  cny: number;
  pricedTokens: number;
  currentReferenceTokens: number;
}

// One day, source and model of usage; `cost` is null in unpriced lists.
export interface DailyUsageRow {
  date: string;
  source: TaskSource | string;
  model: string | null;
  contextTier: 'long' | 'short' | string;
  inputTokens: number;
  cachedInputTokens: number;
  outputTokens: number;
  reasoningTokens: number;
  totalTokens: number;
  cost: UsageCost | null;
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

export interface PricedUsageMonths {
  rows: DailyUsageRow[];
  pricing: PricingStatus;
}

export type UsageCollectionState =
  | 'starting' | 'unsupported' | 'missing' | 'watching' | 'error' | 'partial' | 'unavailable';

export interface UsageStatusItem {
  source: TaskSource | string;
  state: UsageCollectionState | string;
  message: string;
  checkedAt: string;
}

// The workbench: managed agent apps, model providers and config backups.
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

export interface ProviderInput {
  id?: string | null;
  app: string;
  kind: string;
  presetId?: string | null;
  name: string;
  baseUrl: string;
  apiKey?: string | null;
  model?: string | null;
  protocol?: string | null;
  authMode?: string | null;
  config?: ProviderConfigExt | null;
  notes?: string | null;
}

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

// The signed-in account as the back end writes it; the mobile number arrives masked.
export interface AccountProfile {
  userId: string;
  mobile: string | null;
  nickname: string | null;
  avatarUrl: string | null;
}

// Whether WeChat sign-in is offered; `reason` only when it is not.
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

export type WechatStatus =
  | 'PENDING' | 'PROCESSING' | 'BIND_REQUIRED' | 'AUTHORIZED' | 'DENIED' | 'FAILED' | 'EXPIRED' | 'CONSUMED';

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

export type ConfirmationKind = 'authorize-web' | 'switch-desktop' | 'notice';

// The question the account confirmation window shows; absent members are left out.
export interface ConfirmationRequest {
  id: string;
  kind: ConfirmationKind;
  account?: AccountProfile;
  currentAccount?: AccountProfile;
  communityHost?: string;
  message?: string;
  expiresAt: number;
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

// A preset to save: no id for a new one; `activate` also writes it into the prompt file.
export interface PromptInput {
  id?: string | null;
  app: string;
  name: string;
  content: string;
  description?: string | null;
  activate?: boolean;
}

// An app's prompt file: whether it is there and whether it changed since it was last
// written or taken in.
export interface PromptLiveStatus {
  app: string;
  filePath: string;
  exists: boolean;
  drifted: boolean;
  activeId: string | null;
}
// One skill of the agents' own folders (list_skills).
export interface SkillEntry { id: string; name: string; description: string; source: string; path: string }
export interface SkillInstallResult { targetPath: string }
export interface SkillLocation { app: string; path: string; syncMode: 'link' | 'copy' }
// One managed skill: the repository folder and the agent folders of one slug.
export interface ManagedSkill {
  slug: string;
  name: string;
  description: string;
  inRepo: boolean;
  repoPath: string | null;
  primaryPath: string;
  enabledApps: Record<string, boolean>;
  appSyncModes: Record<string, 'link' | 'copy'>;
  locations: SkillLocation[];
}
export interface SkillToggleResult { slug: string; app: string; enabled: boolean; syncMode: 'link' | 'copy' | 'none'; targetPath: string }

// ---- MCP servers of the workbench ----

export interface McpServerSpec {
  command?: string;
  args?: string[];
  url?: string;
  env?: Record<string, string>;
  headers?: Record<string, string>;
  cwd?: string;
}

export type McpApp = 'claude-code' | 'codex' | 'cursor' | 'gemini-cli';

export interface McpServer {
  id: string;
  name: string;
  transport: string;
  spec: McpServerSpec;
  enabledApps: Record<McpApp, boolean>;
  description: string | null;
  createdAt: number;
  updatedAt: number;
}

export interface McpServerInput {
  id?: string | null;
  name: string;
  transport: string;
  spec: McpServerSpec;
  enabledApps?: Partial<Record<McpApp, boolean>> | null;
  description?: string | null;
}

// A server left out of an import, and why.
export interface SkippedServer {
  name: string;
  reason: string;
}

export interface McpImportResult {
  imported: number;
  updated: number;
  items: McpServer[];
  skipped: SkippedServer[];
}

// The options of a bundle export; a passphrase empty after trimming seals nothing.
export interface ExportOptions {
  redactSecrets?: boolean | null;
  passphrase?: string | null;
}

export interface WorkbenchImportResult {
  providersImported: number;
  mcpImported: number;
  promptsImported: number;
  wasEncrypted: boolean;
  // MCP servers whose launch line differs from the stored one: their env and header
  // values were not restored from this machine and stay empty.
  secretsNotRestored: string[];
  // MCP servers left out: their spec does not read, or no agent could be given it.
  mcpSkipped: SkippedServer[];
}
