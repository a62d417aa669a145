// Recorded back-end replies shared by the browser tests.

export const SOURCES = ['codex', 'cursor', 'grok-cli', 'gemini-cli', 'workbuddy', 'marvis', 'dsh-desktop', 'zcode', 'antigravity'];

const minutesAgo = (m) => new Date(Date.now() - m * 60000).toISOString();

export function task(id, status, over = {}) {
  const t = {
    id, source: 'codex', title: `任务 ${id}`, status, updatedAt: minutesAgo(5), unread: ['waiting', 'completed', 'failed'].includes(status),
  };
  const labels = { waiting: '去处理', completed: '查看结果', failed: '查看原因' };
  if (labels[status]) t.action = { label: labels[status], deepLink: `codex://threads/${id}` };
  return { ...t, ...over };
}

export const TASKS = [
  task('t-run', 'running', { source: 'codex', title: '重构结算模块的价格计算', summary: '正在运行测试：tests/pricing_test.cpp', updatedAt: minutesAgo(1), action: { label: '打开来源' } }),
  task('t-wait', 'waiting', { source: 'cursor', title: '需要确认：是否覆盖 config.toml', summary: 'Cursor 想修改 ~/.codex/config.toml 中的 model_provider。', updatedAt: minutesAgo(4) }),
  task('t-done', 'completed', { source: 'gemini-cli', title: 'Write release notes for 0.1.0', summary: 'Drafted CHANGELOG.md with 14 entries and linked the issues.', updatedAt: minutesAgo(12) }),
  task('t-fail', 'failed', { source: 'grok-cli', title: '修复 CI 中的链接错误', summary: 'ld: undefined reference to `sqlite3_open_v2`', updatedAt: minutesAgo(40) }),
  task('t-old', 'completed', { source: 'antigravity', title: '整理项目依赖', unread: false, updatedAt: minutesAgo(60 * 26) }),
];

export function settings(over = {}) {
  return {
    settingsTheme: 'dark', dockSide: 'top', dynamicIslandCompatible: false, alwaysOnTop: true, autoPinWhileRunning: false,
    autostart: false, focusMode: false, historyRetentionDays: 7,
    adapters: { codex: true, cursor: true, grokCli: true, geminiCli: true, workBuddy: true, marvis: true, dshDesktop: true, zcode: true, antigravity: true },
    voice: { enabled: false, hotkey: { key: 'RightAlt', modifiers: [], vkCode: 165 }, hotkeys: [{ key: 'RightAlt', modifiers: [], vkCode: 165 }], triggerMode: 'hold', restoreClipboard: true, playSoundCues: false, maxDurationSecs: 120, saveHistory: true },
    monitorDocks: {}, doubleClickAction: 'open-latest',
    ...over,
  };
}

export function adapterStatus(source, installed) {
  return {
    source, installed, configPath: `/home/user/.${source}/hooks.json`, bridgeInstalled: installed, requiresTrust: source === 'codex',
    message: installed ? '已安装，后续对话会自动发送开始、进度和完成状态。' : '尚未安装。',
    trust: source === 'codex' && installed ? 'untrusted' : null,
    hooksWritten: installed, folderRefused: false,
  };
}

export function panelReplies(over = {}) {
  return {
    get_settings: { value: settings() },
    list_tasks: { value: [] },
    prepare_panel_layout: { value: null },
    apply_panel_layout: { value: null },
    ...over,
  };
}

export function settingsReplies(over = {}) {
  const r = {
    ...Object.fromEntries(SOURCES.map((s) => [`adapter_install_status:${s}`, { value: adapterStatus(s, s === 'codex' || s === 'cursor') }])),
    get_settings: { value: settings() },
    app_meta: { value: { name: 'quillmoth-ai', displayName: 'Quillmoth', version: '0.1.0', dataDirName: 'quillmoth-ai', fixedOverlaySurface: true, widgetPanelSupported: true } },
    storage_info: { value: { defaultDirectory: '/home/user/.config/quillmoth-ai', activeDirectory: '/home/user/.config/quillmoth-ai', configuredDirectory: null, restartRequired: false } },
    adapter_bind_info: { value: { inboxDir: '/home/user/.config/quillmoth-ai/inbox', bridgePath: '/home/user/.config/quillmoth-ai/bin/quillmoth-bridge', bridgeFound: true } },
    update_settings: { value: settings() },
    panel_placement: { value: { atEdge: true, reason: null } },
    file_watching: { value: { live: true, notice: null } },
  };
  return { ...r, ...over };
}

// A config backup of the workbench, as list_config_backups lists it.
export const configBackup = (id) => ({
  id, app: 'codex', scope: 'mcp', targetPath: '/home/user/.codex/config.toml',
  backupPath: `/home/user/.config/quillmoth-ai/workbench-backups/codex/mcp/${id}`, reason: '写入 MCP 服务器',
  createdAt: 1767323045000, exists: true, sizeBytes: 512,
});

// ---- usage, pricing and collection status, in the back end's shapes ---------------------

const pad = (n) => String(n).padStart(2, '0');
export const monthOf = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}`;
export const currentMonth = () => monthOf(new Date());
export function monthBefore(month, back) {
  const [y, m] = month.split('-').map(Number);
  return monthOf(new Date(y, m - 1 - back, 1));
}

// One priced row: total = input (cached included) + output, as the Codex collector stores it.
export function pricedRow(date, source, model, input, cached, output, reasoning, usd, usdCny = 7.18, reference = false) {
  const total = input + output;
  return {
    date, source, model, contextTier: 'short', inputTokens: input, cachedInputTokens: cached, outputTokens: output,
    reasoningTokens: reasoning, totalTokens: total,
    cost: { usd, cny: usd * usdCny, pricedTokens: usd > 0 ? total : 0, currentReferenceTokens: usd > 0 && reference ? total : 0 },
  };
}

export const PRICING = {
  version: 12, updatedAt: '2026-05-20T08:00:00+00:00', lastCheckedAt: '2026-06-03T06:10:00+00:00',
  nextCheckAt: '2026-06-03T12:10:00+00:00', stale: false, error: null, usdCny: 7.18, fxAsOf: '2026-06-02',
};

export const PRICING_ERROR = {
  version: null, updatedAt: null, lastCheckedAt: null, nextCheckAt: '2026-06-03T06:11:00+00:00', stale: true,
  error: '价格服务连接失败；尚无可用价格缓存', usdCny: null, fxAsOf: null,
};

// A month of rows on days 1, 2, 3 and 17: two sources, three models, one without a model.
export function monthRows(month) {
  return [
    pricedRow(`${month}-01`, 'codex', 'gpt-5-codex', 1834210, 1204000, 212400, 96000, 2.2512),
    pricedRow(`${month}-01`, 'grok-cli', 'grok-4', 402000, 0, 51000, 0, 1.971),
    pricedRow(`${month}-02`, 'codex', 'gpt-5-codex', 950000, 700000, 88000, 41000, 0.9385),
    pricedRow(`${month}-02`, 'codex', null, 12000, 0, 3000, 0, 0),
    pricedRow(`${month}-03`, 'codex', 'gpt-5-mini', 220000, 180000, 30500, 12000, 0.0931, 7.18, true),
    pricedRow(`${month}-17`, 'grok-cli', 'grok-4', 615000, 100000, 77000, 0, 2.9085),
  ];
}

export const STATUSES = [
  { source: 'codex', state: 'watching', message: '本地日志采集正常，15 秒定时补查', checkedAt: '2026-06-03T06:12:00.000Z' },
  { source: 'grok-cli', state: 'missing', message: '未找到 Grok CLI 用量日志', checkedAt: '2026-06-03T06:12:00.000Z' },
  { source: 'marvis', state: 'error', message: 'Marvis 用量采集启动失败', checkedAt: '2026-06-03T06:11:58.000Z' },
  { source: 'cursor', state: 'unsupported', message: '个人版未提供用量接口', checkedAt: '2026-06-03T06:12:01.000Z' },
  { source: 'antigravity', state: 'partial', message: '已读取 3 个会话数据库。历史覆盖不完整：1 个旧版 .pb 会话尚不能可靠解码', checkedAt: '2026-06-03T06:12:00.000Z' },
];

export const BROWSERS = {
  systemDefaultName: 'Mozilla Firefox', systemDefaultPath: '/usr/bin/firefox',
  browsers: [
    { name: 'Chromium', path: '/usr/bin/chromium' },
    { name: 'Google Chrome', path: '/usr/bin/google-chrome' },
    { name: 'Mozilla Firefox', path: '/usr/bin/firefox' },
  ],
};
