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
  };
  return { ...r, ...over };
}
