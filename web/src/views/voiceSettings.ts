// The settings window's voice section: the voice switch, the hotkeys with their capture
// and its live preview, the trigger mode, the microphone with its test meter, the paste
// and clipboard options, the voice history with search, copy, delete and clear, and the
// speech quota with its claim. Every settings change sends the whole voice record, since
// "voice" replaces it as a whole.
import { errorText, invoke, listen } from '../bridge';
import { h } from '../dom';
import { redrawInPlace } from './redrawInPlace';
import type {
  HotkeyPreview, InputDevice, PersistedSettings, VoiceHistoryEntry, VoiceHotkeySpec, VoiceQuota, VoiceSettings,
} from '../contract.generated';

export interface VoiceSection {
  // The section's element; it keeps its state while the settings view re-renders.
  element: HTMLElement;
  // The settings record changed (read, saved or announced).
  update(settings: PersistedSettings): void;
  // The section became visible (reads devices, history and quota) or hidden (ends a
  // capture and a microphone test that still run).
  setActive(active: boolean): void;
}

type Patch = (voice: VoiceSettings) => Promise<boolean>;

const MAX_BINDINGS = 8;
const HISTORY_LIMIT = 50;

const SIDE_NAMES: Record<string, string> = {
  LeftCtrl: '左 Ctrl', RightCtrl: '右 Ctrl', LeftAlt: '左 Alt', RightAlt: '右 Alt',
  LeftShift: '左 Shift', RightShift: '右 Shift', LeftWin: '左 Super', RightWin: '右 Super',
  LeftControl: '左 Ctrl', Ctrl: 'Ctrl', Alt: 'Alt', Shift: 'Shift', Win: 'Super',
};
const KEY_NAMES: Record<string, string> = {
  Space: '空格', Enter: '回车', Backspace: '退格', ArrowLeft: '←', ArrowUp: '↑', ArrowRight: '→', ArrowDown: '↓',
  Backquote: '`', Minus: '-', Equal: '=', BracketLeft: '[', BracketRight: ']', Backslash: '\\', Semicolon: ';',
  Quote: "'", Comma: ',', Period: '.', Slash: '/', RightControl: '右 Ctrl',
};

const STATUS_TEXT: Record<string, string> = {
  injected: '已输入', previewed: '已预览', copiedFallback: '已复制', failed: '失败',
};

// "左 Ctrl + K", as the user reads a binding or a preview.
export function hotkeyLabel(modifiers: string[], key: string | null): string {
  const parts = modifiers.map((m) => SIDE_NAMES[m] ?? m);
  if (key) parts.push(KEY_NAMES[key] ?? SIDE_NAMES[key] ?? key);
  return parts.join(' + ');
}

function readPreview(value: unknown): HotkeyPreview | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (!Array.isArray(v.modifiers) || typeof v.vkCode !== 'number' || typeof v.complete !== 'boolean') return null;
  return {
    modifiers: v.modifiers.filter((m): m is string => typeof m === 'string'),
    key: typeof v.key === 'string' ? v.key : null,
    vkCode: v.vkCode,
    complete: v.complete,
  };
}

// A quota reply: {userId, quota} when someone is signed in, null otherwise.
function readQuota(value: unknown): VoiceQuota | null {
  if (!value || typeof value !== 'object') return null;
  const q = (value as Record<string, unknown>).quota;
  if (!q || typeof q !== 'object') return null;
  const v = q as Record<string, unknown>;
  const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
  return {
    claimed: v.claimed === true, limit: n(v.limit), used: n(v.used), remaining: n(v.remaining),
    resetsAt: typeof v.resetsAt === 'string' ? v.resetsAt : '', available: v.available === true,
    reason: typeof v.reason === 'string' ? v.reason : null,
  };
}

function when(iso: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso;
  return d.toLocaleString('zh-CN', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit' });
}

export function createVoiceSection(say: (text: string, error?: boolean) => void, patchVoice: Patch): VoiceSection {
  let voice: VoiceSettings | null = null;
  let active = false;
  // Hotkey capture: the preview shown and the binding it completed, not yet saved.
  let capturing = false;
  let preview: HotkeyPreview | null = null;
  let captured: VoiceHotkeySpec | null = null;
  let devices: InputDevice[] | null = null;
  let devicesError: string | null = null;
  let micTest = false;
  let level = 0;
  let peak = 0;
  let history: VoiceHistoryEntry[] = [];
  let historyError: string | null = null;
  let query = '';
  let queryTimer = 0;
  let confirmClear = false;
  let quota: VoiceQuota | null = null;
  let quotaLoaded = false;
  let quotaError: string | null = null;
  let quotaBusy = false;
  // Why the hotkeys cannot work on this desktop (for example a Wayland session), or null.
  let hotkeysUnavailable: string | null = null;
  // What the desktop answered when asked to bind the hotkeys (it may ask the user), or null.
  let bindingAnswer: string | null = null;
  // Whether the desktop has its own dialog for the hotkeys' keys (the portal's ConfigureShortcuts).
  let desktopConfigurable = false;
  let answerTimer = 0;
  const section = () => h('div', { class: 'voice-section', data: { key: 'voice' } });
  const element = section();

  async function save(change: Partial<VoiceSettings>): Promise<boolean> {
    if (!voice) return false;
    const next: VoiceSettings = { ...voice, ...change };
    if (!next.inputDevice) delete next.inputDevice;
    return patchVoice(next);
  }

  // ---- hotkey capture ----------------------------------------------------------------

  async function startCapture(): Promise<void> {
    preview = null;
    captured = null;
    try {
      await invoke('voice_start_hotkey_capture');
      capturing = true;
    } catch (err) {
      say(errorText(err), true);
    }
    render();
  }

  async function endCapture(): Promise<void> {
    const was = capturing;
    capturing = false;
    preview = null;
    captured = null;
    render();
    if (was) await invoke('voice_stop_hotkey_capture').catch((e) => say(errorText(e), true));
  }

  async function saveCaptured(): Promise<void> {
    if (!voice || !captured) return;
    const binding = captured;
    const exists = voice.hotkeys.some((b) => b.vkCode === binding.vkCode && b.modifiers.join('+') === binding.modifiers.join('+'));
    await endCapture();
    if (exists) { say('这个快捷键已经在列表里了'); return; }
    if (await save({ hotkeys: [...voice.hotkeys, binding].slice(0, MAX_BINDINGS) })) say('快捷键已保存');
  }

  function onPreview(value: unknown): void {
    const p = readPreview(value);
    if (!capturing || !p) return;
    preview = p;
    if (p.complete && p.key) captured = { key: p.key, modifiers: p.modifiers, vkCode: p.vkCode };
    render();
  }

  async function loadHotkeyStatus(): Promise<void> {
    try {
      const reason = (await invoke('voice_get_hotkey_status')) as unknown;
      hotkeysUnavailable = typeof reason === 'string' && reason ? reason : null;
    } catch {
      hotkeysUnavailable = null;
    }
    try {
      const answer = (await invoke('voice_hotkey_binding_answer')) as unknown;
      bindingAnswer = typeof answer === 'string' && answer ? answer : null;
    } catch {
      bindingAnswer = null;
    }
    try {
      desktopConfigurable = bindingAnswer !== null && (await invoke('voice_can_configure_hotkeys')) === true;
    } catch {
      desktopConfigurable = false;
    }
    render();
    // The desktop answers when the user has, and again after every change of hotkeys.
    window.clearTimeout(answerTimer);
    if (active && bindingAnswer !== null) answerTimer = window.setTimeout(() => void loadHotkeyStatus(), 2000);
  }

  // ---- microphone ----------------------------------------------------------------------

  async function loadDevices(): Promise<void> {
    try { const list = (await invoke('voice_list_devices')) as unknown; devices = Array.isArray(list) ? list : []; devicesError = null; } catch (err) { devices = null; devicesError = errorText(err); }
    render();
  }

  async function toggleMicTest(): Promise<void> {
    if (micTest) { await stopMicTest(); return; }
    try {
      await invoke('voice_start_mic_test', { deviceName: voice?.inputDevice ?? null });
      micTest = true;
      level = 0; peak = 0;
    } catch (err) {
      say(errorText(err), true);
    }
    render();
  }

  async function stopMicTest(): Promise<void> {
    if (!micTest) return;
    micTest = false;
    level = 0; peak = 0;
    render();
    await invoke('voice_stop_mic_test').catch((e) => say(errorText(e), true));
  }

  const percent = (x: number) => `${Math.round(Math.min(1, Math.max(0, x)) * 100)}%`;

  // The meter is drawn in place: level events come up to 30 times a second.
  function drawMeter(): void {
    const fill = element.querySelector<HTMLElement>('[data-key="micLevel"]');
    const top = element.querySelector<HTMLElement>('[data-key="micPeak"]');
    if (fill) fill.style.width = percent(level);
    if (top) top.style.left = percent(peak);
  }

  // ---- history and quota ---------------------------------------------------------------

  async function loadHistory(): Promise<void> {
    const q = query.trim();
    try {
      const list = (await invoke('voice_list_history', { limit: HISTORY_LIMIT, query: q ? q : null })) as unknown;
      history = Array.isArray(list) ? list : [];
      historyError = null;
    } catch (err) {
      historyError = errorText(err);
    }
    render();
  }

  async function historyCommand(run: () => Promise<unknown>, done: string): Promise<void> {
    try { await run(); say(done); } catch (err) { say(errorText(err), true); }
  }

  async function loadQuota(claim = false): Promise<void> {
    quotaBusy = true;
    render();
    try {
      const reply = await invoke(claim ? 'voice_claim_quota' : 'voice_get_quota');
      quota = readQuota(reply);
      quotaError = null;
      if (claim && quota) say('语音额度已领取');
    } catch (err) {
      quotaError = errorText(err);
    }
    quotaLoaded = true;
    quotaBusy = false;
    render();
  }

  // ---- rendering ---------------------------------------------------------------------

  function row(label: string, desc: string | null, ...controls: (HTMLElement | null)[]): HTMLElement {
    return h('div', { class: 'row' },
      h('div', { class: 'row-text' }, h('div', { class: 'row-label' }, label), desc ? h('div', { class: 'row-desc' }, desc) : null),
      ...controls);
  }

  function switchInput(key: string, label: string, value: boolean, onChange: (v: boolean) => void): HTMLElement {
    const input = h('input', { type: 'checkbox', class: 'switch-input', data: { key }, attrs: { 'aria-label': label } });
    input.checked = value;
    input.addEventListener('change', () => onChange(input.checked));
    return h('label', { class: 'switch' }, input, h('span', { class: 'switch-track' }));
  }

  function button(label: string, key: string, fn: () => void, cls = 'btn btn-small', disabled = false): HTMLButtonElement {
    const b = h('button', { class: cls, data: { key }, on: { click: fn } }, label);
    b.disabled = disabled;
    return b;
  }

  function card(title: string, ...rows: (HTMLElement | null)[]): HTMLElement {
    return h('section', { class: 'settings-card' }, h('h2', null, title), ...rows);
  }

  // A button drawn earlier may stay in the page through a redraw that found it unchanged:
  // it removes the binding it shows from the bindings as they are now.
  function removeHotkey(binding: VoiceHotkeySpec): void {
    if (!voice) return;
    const shown = JSON.stringify(binding);
    const at = voice.hotkeys.findIndex((b) => JSON.stringify(b) === shown);
    if (at >= 0) void save({ hotkeys: voice.hotkeys.filter((_, j) => j !== at) });
  }

  function hotkeysCard(v: VoiceSettings): HTMLElement {
    const list = h('div', { class: 'hotkey-list', data: { key: 'hotkeys' } }, ...v.hotkeys.map((b, i) =>
      h('div', { class: 'hotkey-item', data: { index: String(i) } },
        h('span', { class: 'hotkey-chip' }, hotkeyLabel(b.modifiers, b.key)),
        b.triggerMode ? h('span', { class: 'badge' }, b.triggerMode === 'toggle' ? '按一下切换' : '按住') : null,
        v.hotkeys.length > 1
          ? button('移除', `removeHotkey-${i}`, () => removeHotkey(b))
          : null)));
    let capture: HTMLElement;
    if (capturing) {
      const shown = preview ? hotkeyLabel(preview.modifiers, preview.key) : '';
      capture = h('div', { class: 'hotkey-capture', data: { key: 'capture' } },
        h('div', { class: 'hotkey-preview', data: { key: 'hotkeyPreview' } }, shown || '请按下新的快捷键…'),
        h('div', { class: 'row-desc' }, captured ? '松开后保存，或重新按一次' : '可以是组合键，也可以是单独的修饰键；Esc 取消'),
        h('div', { class: 'adapter-actions' },
          button('保存', 'saveHotkey', () => void saveCaptured(), 'btn btn-small btn-primary', !captured),
          button('取消', 'cancelCapture', () => void endCapture())));
    } else {
      capture = h('div', { class: 'adapter-actions' },
        button('添加快捷键', 'addHotkey', () => void startCapture(), 'btn btn-small', v.hotkeys.length >= MAX_BINDINGS || hotkeysUnavailable !== null));
    }
    const mode = h('div', { class: 'segmented', role: 'radiogroup', data: { key: 'triggerMode' } },
      ...([['hold', '按住说话'], ['toggle', '按一下开始，再按一下结束']] as const).map(([value, label]) =>
        h('button', { class: `seg${v.triggerMode === value ? ' active' : ''}`, role: 'radio', data: { value }, attrs: { 'aria-checked': String(v.triggerMode === value) },
          on: { click: () => { if (voice && voice.triggerMode !== value) void save({ triggerMode: value }); } } }, label)));
    return card('快捷键',
      h('div', { class: 'card-desc' }, '在任何应用里按下快捷键即可开始说话。最多 8 个。'),
      hotkeysUnavailable ? h('div', { class: 'adapter-error', data: { key: 'hotkeysUnavailable' } }, hotkeysUnavailable) : null,
      bindingAnswer ? h('div', { class: 'row-desc', data: { key: 'hotkeyBindingAnswer' } }, bindingAnswer) : null,
      desktopConfigurable
        ? h('div', { class: 'adapter-actions' },
          button('在桌面设置中分配按键', 'configureDesktopHotkeys',
            () => void invoke('voice_configure_hotkeys').catch((e) => say(errorText(e), true))))
        : null,
      list, capture,
      row('触发方式', '没有单独设置的快捷键都按这个方式', mode));
  }

  function microphoneCard(v: VoiceSettings): HTMLElement {
    const select = h('select', { class: 'select', data: { key: 'inputDevice' }, attrs: { 'aria-label': '麦克风' } },
      h('option', { attrs: { value: '' } }, '系统默认'),
      ...(devices ?? []).map((d) => h('option', { attrs: { value: d.name } }, d.isDefault ? `${d.name}（默认）` : d.name)));
    // A saved device that is not plugged in now stays selectable.
    if (v.inputDevice && !(devices ?? []).some((d) => d.name === v.inputDevice)) {
      select.appendChild(h('option', { attrs: { value: v.inputDevice } }, `${v.inputDevice}（未连接）`));
    }
    select.value = v.inputDevice ?? '';
    select.addEventListener('change', async () => {
      await stopMicTest();
      void save({ inputDevice: select.value || undefined });
    });
    const durations = [15, 30, 60, 120, 180];
    if (!durations.includes(v.maxDurationSecs)) durations.push(v.maxDurationSecs);
    const duration = h('select', { class: 'select', data: { key: 'maxDurationSecs' } },
      ...durations.sort((a, b) => a - b).map((s) => h('option', { attrs: { value: String(s) } }, s < 60 ? `${s} 秒` : `${s / 60} 分钟`)));
    duration.value = String(v.maxDurationSecs);
    duration.addEventListener('change', () => void save({ maxDurationSecs: Number(duration.value) }));
    // Their position is set once they are in the page (drawMeter): a style attribute
    // copied over by the redraw would be refused by the page's content policy.
    const fill = h('div', { class: 'meter-fill', data: { key: 'micLevel' } });
    const top = h('div', { class: 'meter-peak', data: { key: 'micPeak' } });
    return card('麦克风',
      row('输入设备', devicesError ?? null, select),
      h('div', { class: 'row' },
        h('div', { class: 'row-text' }, h('div', { class: 'row-label' }, '麦克风测试'),
          h('div', { class: `meter${micTest ? ' is-live' : ''}` }, fill, top)),
        button(micTest ? '停止测试' : '开始测试', 'micTest', () => void toggleMicTest())),
      row('最长录音', '到时自动结束录音', duration));
  }

  function outputCard(v: VoiceSettings): HTMLElement {
    return card('输入与剪贴板',
      row('粘贴后恢复剪贴板', '文字粘贴进应用后，把剪贴板里原来的文字放回去',
        switchInput('restoreClipboard', '粘贴后恢复剪贴板', v.restoreClipboard, (on) => void save({ restoreClipboard: on }))),
      row('保存语音历史', '每次识别的结果保存在本机，可以在下面查看和复制',
        switchInput('saveHistory', '保存语音历史', v.saveHistory, (on) => void save({ saveHistory: on }))));
  }

  // Drawn anew each time like the rest; the box in the page stays through the redraws
  // (with the text being typed, its caret and focus), and its listener only records.
  function searchBox(): HTMLInputElement {
    const box = h('input', { class: 'text-input', type: 'search', data: { key: 'historySearch' }, attrs: { placeholder: '搜索文字或应用', spellcheck: 'false' } });
    box.value = query;
    box.addEventListener('input', () => {
      query = box.value;
      window.clearTimeout(queryTimer);
      queryTimer = window.setTimeout(() => void loadHistory(), 250);
    });
    return box;
  }

  function historyCard(): HTMLElement {
    const rows = history.map((e) => h('div', { class: 'history-item', data: { id: e.id } },
      h('div', { class: 'history-meta' },
        h('span', null, when(e.createdAt)),
        e.targetApp ? h('span', { class: 'mono-soft' }, e.targetApp) : null,
        h('span', { class: `badge${e.status === 'failed' ? ' badge-warn' : ''}` }, STATUS_TEXT[e.status] ?? e.status)),
      h('div', { class: 'history-text' }, e.finalText || e.errorMessage || '（无文字）'),
      e.finalText && e.errorMessage ? h('div', { class: 'adapter-error' }, e.errorMessage) : null,
      h('div', { class: 'adapter-actions' },
        e.finalText ? button('复制', 'copyHistory', () => void historyCommand(() => invoke('voice_copy_history_text', { text: e.finalText }), '已复制到剪贴板')) : null,
        button('删除', 'deleteHistory', () => void historyCommand(() => invoke('voice_delete_history', { id: e.id }), '已删除')))));
    const clear = confirmClear
      ? h('div', { class: 'adapter-actions' },
          h('span', { class: 'row-desc' }, '清空全部语音历史？'),
          button('清空', 'confirmClear', () => { confirmClear = false; void historyCommand(() => invoke('voice_clear_history'), '语音历史已清空'); }, 'btn btn-small btn-primary'),
          button('取消', 'cancelClear', () => { confirmClear = false; render(); }))
      : button('清空', 'clearHistory', () => { confirmClear = true; render(); }, 'btn btn-small', history.length === 0 && !query.trim());
    return card('语音历史',
      h('div', { class: 'input-line' }, searchBox(), clear),
      historyError ? h('div', { class: 'adapter-error' }, historyError) : null,
      rows.length ? h('div', { class: 'history-list', data: { key: 'historyList' } }, ...rows)
        : h('div', { class: 'row-desc', data: { key: 'historyEmpty' } }, query.trim() ? '没有找到匹配的记录' : '还没有语音记录'));
  }

  function quotaCard(): HTMLElement {
    let body: HTMLElement;
    if (!quotaLoaded) body = h('div', { class: 'row-desc' }, '正在读取…');
    else if (quotaError) body = h('div', { class: 'adapter-error', data: { key: 'quotaError' } }, quotaError);
    else if (!quota) body = h('div', { class: 'row-desc', data: { key: 'quotaSignedOut' } }, '登录账号后可以查看和领取语音额度');
    else {
      body = h('div', { class: 'info-grid', data: { key: 'quota' } },
        h('div', { class: 'info-label' }, '剩余'), h('div', { data: { key: 'quotaRemaining' } }, `${quota.remaining} / ${quota.limit}`),
        h('div', { class: 'info-label' }, '已用'), h('div', null, String(quota.used)),
        quota.resetsAt ? h('div', { class: 'info-label' }, '重置时间') : null, quota.resetsAt ? h('div', null, when(quota.resetsAt)) : null,
        quota.reason ? h('div', { class: 'info-label' }, '说明') : null, quota.reason ? h('div', null, quota.reason) : null);
    }
    return card('语音额度', body,
      h('div', { class: 'adapter-actions' },
        quota && !quota.claimed ? button('领取额度', 'claimQuota', () => void loadQuota(true), 'btn btn-small btn-primary', quotaBusy) : null,
        button('刷新', 'refreshQuota', () => void loadQuota(false), 'btn btn-small', quotaBusy)));
  }

  // Every change (a setting saved elsewhere, a new history entry, the quota) redraws the
  // section in place: what did not change stays in the page, so the box being typed in,
  // a selection in the history and a click in progress are kept.
  function render(): void {
    const next = section();
    if (!voice) {
      next.append(h('div', { class: 'loading' }, '正在读取设置…'));
    } else {
      const v = voice;
      next.append(
        h('section', { class: 'settings-card' }, h('h2', null, '语音输入'),
          row('启用语音输入', '按住快捷键说话，松开后文字输入到当前应用',
            switchInput('voiceEnabled', '启用语音输入', v.enabled, (on) => void save({ enabled: on })))),
        hotkeysCard(v), microphoneCard(v), outputCard(v), historyCard(), quotaCard());
    }
    redrawInPlace(element, next);
    drawMeter();
  }

  void listen('voice-hotkey-preview', onPreview);
  void listen('voice-hotkey-cancelled', () => { if (capturing) { capturing = false; preview = null; captured = null; render(); } });
  void listen('voice-level', (p) => {
    if (!micTest || !p) return;
    level = typeof p.level === 'number' ? p.level : 0;
    peak = typeof p.peak === 'number' ? p.peak : 0;
    drawMeter();
  });
  void listen('voice-history-updated', () => { if (active) void loadHistory(); });
  void listen('quillmoth-voice-quota-changed', (p) => { const q = readQuota(p); if (q) { quota = q; quotaLoaded = true; render(); } });
  window.addEventListener('pagehide', () => { void endCapture(); void stopMicTest(); });

  render();
  return {
    element,
    update(settings: PersistedSettings): void {
      voice = settings.voice;
      render();
    },
    setActive(next: boolean): void {
      if (next === active) return;
      active = next;
      if (active) {
        void loadHotkeyStatus();
        void loadDevices();
        void loadHistory();
        void loadQuota();
      } else {
        window.clearTimeout(answerTimer);
        void endCapture();
        void stopMicTest();
        confirmClear = false;
      }
    },
  };
}
