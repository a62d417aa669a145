// The settings window: general switches with the browser choice, the usage view, the hook
// adapters with their install status, bind test and switches, voice input, the workbench
// (providers and config backups, workbench.ts), and the storage folder with the history
// retention. Every change is one `update_settings` patch (or the adapter
// command it belongs to). Other windows may ask for a section (settingsSections.ts).
import { debugLog, invoke, listen } from '../bridge';
import { h, replace } from '../dom';
import { isMuted, SOURCES, type SourceInfo } from '../format';
import { createAccountSection } from './account';
import { redrawInPlace } from './redrawInPlace';
import { createWorkbenchSection } from './workbench';
import { serveSectionRequests } from '../settingsSections';
import { applyTheme, initialTheme } from '../theme';
import type { SettingsPatch } from '../types';
import type {
  AdapterBindInfo, AdapterStatus, AdapterTestResult, AppMeta, BrowserInfo, CacheMoveProgress, FileWatching, PanelPlacement, PersistedSettings,
  StorageInfo,
} from '../contract.generated';
import { mountUsage } from './usage';
import { createVoiceSection } from './voiceSettings';

const CUSTOM_BROWSER = 'custom';

type Section = 'general' | 'usage' | 'voice' | 'adapters' | 'workbench' | 'storage' | 'account';

const SECTIONS: { id: Section; label: string }[] = [
  { id: 'general', label: '通用' },
  { id: 'usage', label: '用量' },
  { id: 'voice', label: '语音输入' },
  { id: 'adapters', label: '适配器' },
  { id: 'workbench', label: '工作台' },
  { id: 'storage', label: '存储' },
  { id: 'account', label: '账号' },
];

// Agents that are watched through their own files rather than hook entries.
const READ_ONLY = new Set(['workbuddy', 'marvis', 'dsh-desktop']);

const TRUST_HOW = '在终端运行 codex 并选择「Trust all and continue」，或在 Codex 中输入 /hooks 后按 t';
const ENABLE_HOW = '在 Codex 中输入 /hooks，选中 Quillmoth 的 hooks 后按空格键重新打开';

// Codex runs its hooks only once the user trusted them as they are: say where that stands.
function trustBadge(status: AdapterStatus | null): HTMLElement | null {
  if (!status?.requiresTrust) return null;
  if (status.trust === 'trusted') return h('span', { class: 'badge badge-ok', data: { key: 'trust' }, title: 'Codex 已信任这些 hooks' }, '已信任');
  if (status.trust === 'disabled') return h('span', { class: 'badge badge-warn', data: { key: 'trust' }, title: `已在 Codex 中关闭，Codex 不运行它们：${ENABLE_HOW}` }, '已在 Codex 中关闭');
  if (status.trust === 'modified') return h('span', { class: 'badge badge-warn', data: { key: 'trust' }, title: `hooks 在信任后有改动，Codex 会再次请求信任：${TRUST_HOW}` }, '需重新信任');
  return h('span', { class: 'badge badge-note', data: { key: 'trust' }, title: `Codex 信任之前不运行这些 hooks：${TRUST_HOW}` }, '需信任');
}

interface AdapterView {
  status: AdapterStatus | null;
  error: string | null;
  busy: boolean;
  test: AdapterTestResult | null;
}

export function mountSettings(root: HTMLElement): void {
  applyTheme(initialTheme());
  document.body.classList.add('view-settings');
  let section: Section = 'general';
  let settings: PersistedSettings | null = null;
  let storage: StorageInfo | null = null;
  let bindInfo: AdapterBindInfo | null = null;
  let meta: AppMeta | null = null;
  // Where the panel cannot sit at a screen edge (a Wayland session without Xwayland), why.
  let placement: PanelPlacement | null = null;
  // Whether the folder watches fell back to periodic scans at start, and the line saying so.
  let watching: FileWatching | null = null;
  let cacheDraft: string | null = null;
  // Why the last cache directory was refused (another user's folder, one others can
  // write...): kept beside the field until the next try, not only in the passing toast.
  let cacheError: string | null = null;
  // A move of the stores into a new cache directory under way: from the click on 应用 until
  // its answer, with how far it is ("cache-move-progress"; null before the first report).
  let moving = false;
  let moveProgress: CacheMoveProgress | null = null;
  let browserDraft: string | null = null;
  let browsers: BrowserInfo | null = null;
  // The custom-path field is open although the saved path is a listed browser (or none).
  let customBrowser = false;
  const usage = mountUsage();
  let toast: { text: string; error: boolean } | null = null;
  let toastTimer = 0;
  const adapters = new Map<string, AdapterView>(SOURCES.map((s) => [s.source, { status: null, error: null, busy: false, test: null }]));

  // The list of sections, drawn once: a redraw only moves the mark of the current one, so
  // a click on it is never lost to a redraw in between.
  const navItems = SECTIONS.map((sct) => h('button', {
    class: 'nav-item', data: { section: sct.id }, on: { click: () => show(sct.id) },
  }, sct.label));
  const nav = h('nav', { class: 'settings-nav' },
    h('div', { class: 'nav-brand' }, h('img', { class: 'nav-logo', attrs: { src: './logo.svg', alt: '' } }), h('span', null, 'Quillmoth')),
    ...navItems);
  const content = h('main', { class: 'settings-content' });
  // Above every section: a settings file refused at start, and the user's two ways on.
  const noticeBox = h('div', { class: 'settings-notice-box' });
  let choosing = false;
  const title = h('h1');
  // The section in the page and which one it is; null while nothing is drawn yet.
  let body: HTMLElement | null = null;
  let bodyOf: Section | null = null;
  const toastBox = h('div', { class: 'settings-toast' });
  root.appendChild(h('div', { class: 'settings' }, nav, content, toastBox));
  const account = createAccountSection(say);
  const workbench = createWorkbenchSection(say);
  const voice = createVoiceSection(say, (v) => patch({ voice: v }));

  function say(text: string, error = false): void {
    toast = { text, error };
    window.clearTimeout(toastTimer);
    toastTimer = window.setTimeout(() => { toast = null; renderToast(); }, error ? 8000 : 4000);
    renderToast();
  }

  function renderToast(): void {
    replace(toastBox, toast ? h('div', { class: `toast${toast.error ? ' toast-error' : ''}`, role: 'status' }, toast.text) : null);
  }

  async function patch(p: SettingsPatch, onError?: (text: string) => void): Promise<boolean> {
    try {
      settings = await invoke('update_settings', { patch: p });
      applyTheme(settings.settingsTheme);
      voice.update(settings);
      render();
      return true;
    } catch (err) {
      say(String(err), true);
      onError?.(String(err));
      if (settings) voice.update(settings);
      render();
      return false;
    }
  }

  async function loadSettings(): Promise<void> {
    try {
      const next = await invoke('get_settings');
      // The voice section draws itself; it is left alone (its own boxes with it) when the
      // change was elsewhere.
      const voiceChanged = !settings || JSON.stringify(settings.voice) !== JSON.stringify(next.voice);
      settings = next;
      applyTheme(settings.settingsTheme);
      if (voiceChanged) voice.update(settings);
    } catch (err) {
      say(String(err), true);
    }
    render();
  }

  async function loadStorage(): Promise<void> {
    try { storage = await invoke('storage_info'); } catch (err) { say(String(err), true); }
    render();
  }

  // The choice after a refused file: read it again once mended, or start from the defaults.
  async function chooseAfterRefusal(command: 'reload_settings_file' | 'use_default_settings'): Promise<void> {
    choosing = true; render();
    try {
      settings = await invoke(command);
      applyTheme(settings.settingsTheme);
      voice.update(settings);
      say(command === 'reload_settings_file' ? '已重新读取设置文件' : '已按当前设置重写设置文件');
    } catch (err) {
      say(String(err), true);
    }
    choosing = false;
    await loadStorage();
  }

  // What was refused at start, above the section: the settings file, and (but on the
  // storage page, which says it beside the folder) the configured cache directory; then
  // what the running inbox tells (a folder gone, a full disk), on every page.
  function refusalNotices(): HTMLElement[] {
    const out: HTMLElement[] = [];
    const file = refusalNotice();
    if (file) out.push(file);
    for (const text of storage?.inboxProblems ?? []) {
      out.push(h('div', { class: 'banner banner-alert', role: 'alert', data: { key: 'inboxProblem' } },
        h('div', { class: 'banner-text' }, text)));
    }
    if (storage?.cacheDirRefused && section !== 'storage') {
      out.push(h('div', { class: 'banner banner-alert', role: 'alert', data: { key: 'cacheDirRefusedNotice' } },
        h('div', { class: 'banner-text' }, cacheRefusalText(storage.cacheDirRefused)),
        h('div', { class: 'banner-actions' },
          h('button', { class: 'btn btn-small', data: { key: 'showStorage' }, on: { click: () => show('storage') } }, '查看存储设置'))));
    }
    return out;
  }

  function cacheRefusalText(why: string): string {
    return `没有使用设置的缓存目录 ${settings?.cacheDirectory ?? ''}，本次使用默认位置。${why}`;
  }

  function refusalNotice(): HTMLElement | null {
    const text = storage?.settingsRefused;
    if (!text) return null;
    const file = `${storage!.defaultDirectory}/settings.json`;
    const button = (label: string, key: string, fn: () => void, primary = false) => {
      const b = h('button', { class: `btn btn-small${primary ? ' btn-primary' : ''}`, data: { key }, on: { click: fn } }, label);
      b.disabled = choosing;
      return b;
    };
    return h('div', { class: 'banner banner-alert', role: 'alert', data: { key: 'settingsRefusedNotice' } },
      h('div', { class: 'banner-text' }, text),
      h('div', { class: 'banner-actions' },
        button('打开所在文件夹', 'revealSettingsFile', () => {
          invoke('plugin:opener|reveal_item_in_dir', { paths: [file] }).catch((e) => say(String(e), true));
        }),
        button('重新读取', 'reloadSettingsFile', () => void chooseAfterRefusal('reload_settings_file'), true),
        button('从默认设置开始', 'useDefaultSettings', () => void chooseAfterRefusal('use_default_settings'))));
  }

  async function loadAdapters(): Promise<void> {
    invoke('adapter_bind_info').then((b) => { bindInfo = b; render(); }).catch((e) => say(String(e), true));
    await Promise.all(SOURCES.map(async (s) => {
      const v = adapters.get(s.source)!;
      try { v.status = await invoke('adapter_install_status', { source: s.source }); v.error = null; } catch (err) { v.error = String(err); }
    }));
    render();
  }

  async function adapterCommand(s: SourceInfo, command: 'install_adapter' | 'uninstall_adapter'): Promise<void> {
    const v = adapters.get(s.source)!;
    v.busy = true; v.test = null; render();
    try {
      v.status = await invoke(command, { source: s.source });
      v.error = null;
      say(command === 'install_adapter' ? `${s.name} 已安装` : `${s.name} 已移除`);
      // The switch follows a successful install or removal without an event: read it again.
      await loadSettings();
    } catch (err) {
      v.error = String(err);
    }
    v.busy = false;
    render();
  }

  async function bindTest(s: SourceInfo): Promise<void> {
    const v = adapters.get(s.source)!;
    v.busy = true; render();
    try { v.test = await invoke('emit_adapter_test', { source: s.source }); v.error = null; } catch (err) { v.error = String(err); v.test = null; }
    v.busy = false;
    render();
  }

  // ---- building blocks ---------------------------------------------------------------

  function toggle(label: string, desc: string, value: boolean, onChange: (v: boolean) => void, key: string, disabled = false): HTMLElement {
    const input = h('input', { type: 'checkbox', class: 'switch-input', data: { key }, attrs: { 'aria-label': label } });
    input.checked = value;
    input.disabled = disabled;
    input.addEventListener('change', () => onChange(input.checked));
    return h('label', { class: `row${disabled ? ' is-disabled' : ''}` },
      h('div', { class: 'row-text' }, h('div', { class: 'row-label' }, label), desc ? h('div', { class: 'row-desc' }, desc) : null),
      h('span', { class: 'switch' }, input, h('span', { class: 'switch-track' })));
  }

  function segmented<T extends string>(label: string, desc: string, options: { value: T; label: string }[], value: T, onChange: (v: T) => void, key: string, disabled = false): HTMLElement {
    return h('div', { class: `row${disabled ? ' is-disabled' : ''}` },
      h('div', { class: 'row-text' }, h('div', { class: 'row-label' }, label), desc ? h('div', { class: 'row-desc' }, desc) : null),
      h('div', { class: 'segmented', role: 'radiogroup', data: { key } }, ...options.map((o) => {
        const b = h('button', { class: `seg${o.value === value ? ' active' : ''}`, role: 'radio', data: { value: o.value }, attrs: { 'aria-checked': String(o.value === value) }, on: { click: () => { if (o.value !== value) onChange(o.value); } } }, o.label);
        b.disabled = disabled;
        return b;
      })));
  }

  function card(title: string, ...rows: (HTMLElement | null)[]): HTMLElement {
    return h('section', { class: 'settings-card' }, h('h2', null, title), ...rows);
  }

  // ---- sections ----------------------------------------------------------------------

  function general(s: PersistedSettings): HTMLElement {
    const muted = isMuted(s);
    return h('div', null,
      watching && !watching.live
        ? h('div', { class: 'banner', role: 'note', data: { key: 'fileWatching' } }, watching.notice ?? '')
        : null,
      card('外观',
        segmented('主题', '设置窗口和面板的配色', [{ value: 'dark', label: '深色' }, { value: 'light', label: '浅色' }], s.settingsTheme, (v) => void patch({ settingsTheme: v }), 'settingsTheme')),
      card('面板',
        placement && !placement.atEdge
          ? h('div', { class: 'banner', role: 'note', data: { key: 'panelPlacement' } }, placement.reason ?? '')
          : null,
        ...(placement?.notes ?? []).map((note) => h('div', { class: 'banner', role: 'note', data: { key: 'panelNote' } }, note)),
        toggle('置顶', '面板固定在屏幕顶部中央，并保持在其他窗口之上', s.alwaysOnTop, (v) => void patch({ alwaysOnTop: v }), 'alwaysOnTop'),
        segmented('停靠位置', s.alwaysOnTop ? '置顶时面板固定在顶部' : '面板贴靠的屏幕边缘', [
          { value: 'top', label: '顶部' }, { value: 'left', label: '左侧' }, { value: 'right', label: '右侧' },
        ], s.dockSide, (v) => void patch({ dockSide: v }), 'dockSide', s.alwaysOnTop),
        toggle('兼容灵动岛', '置顶时加宽预览条，避开屏幕顶部的刘海区域', s.dynamicIslandCompatible, (v) => void patch({ dynamicIslandCompatible: v }), 'dynamicIslandCompatible'),
        toggle('任务进行时自动置顶', '有任务在运行时把面板固定在顶部', s.autoPinWhileRunning, (v) => void patch({ autoPinWhileRunning: v }), 'autoPinWhileRunning'),
        segmented('双击面板', '双击收起的面板时', [{ value: 'open-latest', label: '打开最新任务' }, { value: 'none', label: '无操作' }],
          s.doubleClickAction === 'none' ? 'none' : 'open-latest', (v) => void patch({ doubleClickAction: v }), 'doubleClickAction')),
      card('提醒',
        toggle('专注模式', '任务完成时不自动弹出预览', s.focusMode, (v) => void patch({ focusMode: v }), 'focusMode'),
        h('div', { class: 'row' },
          h('div', { class: 'row-text' },
            h('div', { class: 'row-label' }, '静音 1 小时'),
            h('div', { class: 'row-desc' }, muted && s.mutedUntil ? `已静音，至 ${new Date(s.mutedUntil).toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit' })}` : '暂时不弹出任务提醒')),
          h('button', { class: 'btn', data: { key: 'mute' }, on: { click: async () => {
            try { settings = await invoke('mute_hour'); render(); } catch (err) { say(String(err), true); }
          } } }, muted ? '取消静音' : '静音'))),
      card('系统',
        toggle('开机启动', '登录桌面后自动启动 Quillmoth', s.autostart, (v) => void patch({ autostart: v }), 'autostart'),
        browserRow(s)),

      meta ? h('div', { class: 'about' }, `${meta.displayName} ${meta.version}`) : null);
  }

  // The browser for links: the system default, one of the browsers found, or any program.
  function browserRow(s: PersistedSettings): HTMLElement {
    const saved = s.browserPath ?? '';
    const listed = browsers?.browsers ?? [];
    const custom = customBrowser || (saved !== '' && !listed.some((b) => b.path === saved));
    const defaultName = browsers ? `系统默认（${browsers.systemDefaultName}）` : '系统默认浏览器';
    const select = h('select', { class: 'select', data: { key: 'browserChoice' }, attrs: { 'aria-label': '浏览器' } },
      h('option', { attrs: { value: '' } }, defaultName),
      ...listed.map((b) => h('option', { attrs: { value: b.path, title: b.path } }, b.name)),
      h('option', { attrs: { value: CUSTOM_BROWSER } }, '其他程序…'));
    select.value = custom ? CUSTOM_BROWSER : saved;
    select.addEventListener('change', async () => {
      const now = settings?.browserPath ?? '';
      if (select.value === CUSTOM_BROWSER) { customBrowser = true; browserDraft = now; render(); return; }
      customBrowser = false;
      browserDraft = null;
      if (select.value !== now && await patch({ browserPath: select.value })) say('浏览器设置已保存');
    });
    const chosen = listed.find((b) => b.path === saved);
    const desc = custom ? '浏览器程序的绝对路径' : chosen ? chosen.path : browsers?.systemDefaultPath ?? '打开链接时使用系统的默认浏览器';
    let line: HTMLElement | null = null;
    if (custom) {
      const input = h('input', { class: 'text-input mono', type: 'text', data: { key: 'browserPath' }, attrs: { placeholder: '/usr/bin/firefox', spellcheck: 'false' } });
      input.value = browserDraft ?? saved;
      input.addEventListener('input', () => { browserDraft = input.value; });
      line = h('div', { class: 'input-line' }, input,
        h('button', { class: 'btn', data: { key: 'saveBrowser' }, on: { click: async () => {
          // What the box shows (the draft, else the saved path), read when pressed.
          if (await patch({ browserPath: browserDraft ?? settings?.browserPath ?? '' })) { browserDraft = null; say('浏览器设置已保存'); render(); }
        } } }, '保存'));
    }
    return h('div', { class: 'row row-stack' },
      h('div', { class: 'row-line' },
        h('div', { class: 'row-text' }, h('div', { class: 'row-label' }, '打开链接使用的浏览器'), h('div', { class: 'row-desc mono-soft', data: { key: 'browserDesc' } }, desc)),
        select),
      line);
  }

  async function loadBrowsers(): Promise<void> {
    try { browsers = await invoke('browser_info'); } catch (err) { debugLog(`browser_info failed: ${String(err)}`); }
    render();
  }

  function adapterRow(s: SourceInfo, st: PersistedSettings): HTMLElement {
    const v = adapters.get(s.source)!;
    const status = v.status;
    const enabled = st.adapters?.[s.toggle] !== false;
    const readOnly = READ_ONLY.has(s.source);
    const needsRepair = !!status && !status.installed && !status.bridgeInstalled && status.hooksWritten;
    // The agent's folder belongs to another user or is open to others: nothing is written there.
    const refused = !!status && !status.installed && status.folderRefused;
    let badge: HTMLElement;
    if (!status) badge = h('span', { class: 'badge' }, v.error ? '读取失败' : '读取中');
    else if (status.installed) badge = h('span', { class: 'badge badge-ok' }, readOnly ? '已找到' : '已安装');
    else if (needsRepair) badge = h('span', { class: 'badge badge-warn' }, '需修复');
    else if (refused) badge = h('span', { class: 'badge badge-warn', data: { key: 'refused' } }, '已拒绝');
    else badge = h('span', { class: 'badge badge-off' }, readOnly ? '未找到' : '未安装');
    const sw = h('input', { type: 'checkbox', class: 'switch-input', data: { key: `adapter-${s.source}` }, attrs: { 'aria-label': `${s.name} 开关` } });
    sw.checked = enabled;
    // The other switches as they are now: an unchanged row stays drawn from older settings.
    sw.addEventListener('change', () => void patch({ adapters: { ...(settings ?? st).adapters, [s.toggle]: sw.checked } }));
    const button = (label: string, key: string, fn: () => void, primary = false) => {
      const b = h('button', { class: `btn btn-small${primary ? ' btn-primary' : ''}`, data: { key }, on: { click: fn } }, label);
      b.disabled = v.busy;
      return b;
    };
    return h('div', { class: `adapter${enabled ? '' : ' adapter-off'}`, data: { source: s.source } },
      h('div', { class: 'adapter-head' },
        h('span', { class: `src src-${s.source}` }, s.short),
        h('div', { class: 'adapter-name' }, s.name, badge, trustBadge(status)),
        h('label', { class: 'switch' }, sw, h('span', { class: 'switch-track' }))),
      status ? h('div', { class: 'adapter-message' }, status.message) : null,
      status?.configPath ? h('div', { class: 'adapter-path mono' }, status.configPath) : null,
      v.error ? h('div', { class: 'adapter-error' }, v.error) : null,
      v.test ? h('div', { class: `adapter-test${v.test.ok ? '' : ' adapter-error'}` }, v.test.message) : null,
      h('div', { class: 'adapter-actions' },
        readOnly
          ? button('重新检测', 'install', () => void adapterCommand(s, 'install_adapter'))
          : button(status?.installed ? '重新安装' : needsRepair ? '修复' : '安装', 'install', () => void adapterCommand(s, 'install_adapter'), !status?.installed),
        readOnly ? null : button('移除', 'uninstall', () => void adapterCommand(s, 'uninstall_adapter')),
        button('绑定测试', 'test', () => void bindTest(s))));
  }

  function adaptersSection(st: PersistedSettings): HTMLElement {
    return h('div', null,
      card('通路',
        h('div', { class: 'info-grid' },
          h('div', { class: 'info-label' }, '收件箱'), h('div', { class: 'mono', data: { key: 'inboxDir' } }, bindInfo?.inboxDir ?? '…'),
          h('div', { class: 'info-label' }, 'Bridge'),
          h('div', null, h('span', { class: 'mono', data: { key: 'bridgePath' } }, bindInfo?.bridgePath ?? '…'), ' ',
            bindInfo ? h('span', { class: `badge ${bindInfo.bridgeFound ? 'badge-ok' : 'badge-warn'}` }, bindInfo.bridgeFound ? '已找到' : '未找到') : null))),
      h('section', { class: 'settings-card adapters' }, h('h2', null, '编程助手'),
        h('div', { class: 'card-desc' }, '关闭开关后，该助手的事件会被忽略。安装会在助手的 hooks 配置里加入 quillmoth-bridge。'),
        ...SOURCES.map((s) => adapterRow(s, st))));
  }

  // What the move has done so far: a share of the bytes or rows, under the field.
  function moveLine(): HTMLElement {
    const p = moveProgress;
    const share = p && p.total > 0 ? Math.min(100, Math.floor((p.done * 100) / p.total)) : null;
    const amount = !p ? '' : p.unit === 'bytes'
      ? `（${(p.done / 1048576).toFixed(1)} / ${(p.total / 1048576).toFixed(1)} MB）`
      : `（${p.done} / ${p.total} 条记录）`;
    return h('div', { class: 'row-desc', role: 'status', data: { key: 'cacheMoving' } },
      share === null ? '正在迁移任务记录…' : `正在迁移任务记录… ${share}%${amount}`,
      h('progress', { class: 'move-progress', attrs: share === null ? { max: '100' } : { max: '100', value: String(share) } }));
  }

  function storageSection(st: PersistedSettings): HTMLElement {
    const dirInput = h('input', { class: 'text-input mono', type: 'text', data: { key: 'cacheDirectory' }, attrs: { placeholder: storage?.defaultDirectory ?? '', spellcheck: 'false' } });
    dirInput.value = cacheDraft ?? st.cacheDirectory ?? '';
    dirInput.addEventListener('input', () => { cacheDraft = dirInput.value; });
    const applyDir = async (value: string) => {
      if (moving) return;
      cacheError = null;
      moving = true;
      moveProgress = null;
      render();
      const done = await patch({ cacheDirectory: value }, (text) => { cacheError = text; });
      moving = false;
      moveProgress = null;
      render();
      if (done) {
        cacheDraft = null;
        await loadStorage();
        say('缓存目录已保存：助手的事件即从新目录接收；任务记录、日志和其他数据重启后改用新目录');
      }
    };
    const retention = h('select', { class: 'select', data: { key: 'historyRetentionDays' } },
      ...[[0, '不保留已结束的任务'], [1, '1 天'], [7, '7 天'], [30, '30 天']].map(([v, label]) => {
        const o = h('option', { attrs: { value: String(v) } }, String(label));
        o.selected = st.historyRetentionDays === v;
        return o;
      }));
    retention.addEventListener('change', () => void patch({ historyRetentionDays: Number(retention.value) }));
    return h('div', null,
      card('缓存目录',
        h('div', { class: 'info-grid' },
          h('div', { class: 'info-label' }, '正在使用'), h('div', { class: 'mono', data: { key: 'activeDirectory' } }, storage?.activeDirectory ?? '…'),
          h('div', { class: 'info-label' }, '默认位置'), h('div', { class: 'mono', data: { key: 'defaultDirectory' } }, storage?.defaultDirectory ?? '…')),
        storage?.settingsRefused
          ? h('div', { class: 'adapter-error', role: 'alert', data: { key: 'settingsRefused' } }, storage.settingsRefused)
          : null,
        storage?.cacheDirRefused
          ? h('div', { class: 'adapter-error', role: 'alert', data: { key: 'cacheDirRefused' } }, cacheRefusalText(storage.cacheDirRefused))
          : null,
        // A restart in the middle of a move would only cut it short.
        storage?.restartRequired && !moving
          ? h('div', { class: 'banner', data: { key: 'restartRequired' } }, '缓存目录已更改：任务记录、日志和其他数据在重启 Quillmoth 后改用新目录。',
              h('button', { class: 'btn btn-small btn-primary', data: { key: 'restart' }, on: { click: () => { invoke('restart_app').catch((e) => say(String(e), true)); } } }, '立即重启'))
          : null,
        h('div', { class: 'row row-stack' },
          h('div', { class: 'row-text' }, h('div', { class: 'row-label' }, '新的缓存目录'), h('div', { class: 'row-desc' }, '绝对路径。任务记录会复制过去；保存后助手的事件即从新目录的收件箱接收，日志和其他数据在重启后使用新目录。')),
          h('div', { class: 'input-line' }, dirInput,
            h('button', { class: 'btn btn-primary', data: { key: 'applyCache' }, attrs: moving ? { disabled: '' } : {}, on: { click: () => void applyDir(cacheDraft ?? settings?.cacheDirectory ?? '') } }, '应用'),
            h('button', { class: 'btn', data: { key: 'resetCache' }, attrs: moving ? { disabled: '' } : {}, on: { click: () => { cacheDraft = ''; void applyDir(''); } } }, '恢复默认')),
          moving ? moveLine() : null,
          cacheError ? h('div', { class: 'field-error', role: 'alert', data: { key: 'cacheError' } }, cacheError) : null)),
      card('历史记录',
        h('div', { class: 'row' },
          h('div', { class: 'row-text' }, h('div', { class: 'row-label' }, '保留已结束的任务'), h('div', { class: 'row-desc' }, '超过期限的已完成、失败和取消的任务会被清理；进行中和等待中的任务始终保留')),
          retention)));
  }

  function show(next: Section): void {
    const other = next !== section;
    section = next;
    usage.setActive(next === 'usage');
    voice.setActive(next === 'voice');
    render();
    // A section opens at its top; a redraw within one keeps the place.
    if (other) content.scrollTop = 0;
    if (next === 'adapters') void loadAdapters();
    if (next === 'storage') void loadStorage();
    if (next === 'account') account.refresh();
    if (next === 'workbench') workbench.refresh();
  }

  function sectionBody(st: PersistedSettings): HTMLElement {
    switch (section) {
      case 'general': return general(st);
      case 'usage': return usage.element;
      case 'voice': return voice.element;
      case 'adapters': return adaptersSection(st);
      case 'storage': return storageSection(st);
      case 'account': return account.element;
      case 'workbench': return workbench.element;
    }
  }

  // Draws the current section. One already in the page stays there: the sections that keep
  // their own element (usage, voice, workbench, account) are left as they are, the others
  // are brought up to a fresh drawing in place, so a box being typed in keeps its focus,
  // caret and text and a click in progress still lands. Only a switch of section swaps the
  // page's content.
  function render(): void {
    for (const [i, item] of navItems.entries()) item.classList.toggle('active', SECTIONS[i].id === section);
    if (!settings) { replace(content, h('div', { class: 'loading' }, '正在读取设置…')); body = null; bodyOf = null; return; }
    const label = SECTIONS.find((x) => x.id === section)!.label;
    if (title.textContent !== label) title.textContent = label;
    const scroll = content.scrollTop;
    const next = sectionBody(settings);
    // Drawn again only when it changes, so a click on one of its buttons is never lost.
    const noticeKey = `${storage?.settingsRefused ?? ''}|${choosing}|${section === 'storage' ? '' : storage?.cacheDirRefused ?? ''}|${(storage?.inboxProblems ?? []).join('\n')}`;
    if (noticeBox.dataset.drawn !== noticeKey) { replace(noticeBox, ...refusalNotices()); noticeBox.dataset.drawn = noticeKey; }
    if (body && bodyOf === section && body.parentElement === content) {
      if (next !== body) redrawInPlace(body, next);
    } else {
      replace(content, noticeBox, title, next);
      body = next;
      bodyOf = section;
    }
    content.scrollTop = scroll;
  }

  // The refusal notice lives in the storage information: read again with the settings.
  const subscribed = listen('settings-changed', () => { void loadSettings(); void loadStorage(); });
  void listen('cache-move-progress', (p) => {
    if (!moving) return;
    moveProgress = p.finished ? null : p;
    if (section === 'storage') render();
  });
  serveSectionRequests((name) => { if (SECTIONS.some((x) => x.id === name)) show(name as Section); });
  void loadBrowsers();
  render();
  void subscribed.then(loadSettings);
  void loadStorage();
  void loadAdapters();
  invoke('app_meta').then((m) => { meta = m; render(); }).catch((e) => debugLog(`app_meta failed: ${String(e)}`));
  invoke('panel_placement').then((p) => { placement = p; render(); })
    .catch((e) => debugLog(`panel_placement failed: ${String(e)}`));
  invoke('file_watching').then((w) => { watching = w; render(); })
    .catch((e) => debugLog(`file_watching failed: ${String(e)}`));
}
