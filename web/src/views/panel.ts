// The main window's panel: the collapsed orb with the surface state, the peek strip, the
// expanded task list and the widgets, each in its pinned form while the panel is pinned.
// Renders from `list_tasks` / `get_settings` replies and the pushed events; every user
// action is one back-end command.
import { debugLog, invoke, listen } from '../bridge';
import { h, icon, ICONS, replace } from '../dom';
import { isMuted, relativeTime, sourceInfo, statusText, tokens, clockTime } from '../format';
import { effectiveSide, frameLeft, frameSize, layoutName, type BaseLayout } from '../layout';
import { deriveSurfaceState } from '../surface';
import { applyTheme, initialTheme } from '../theme';
import type {
  DockChange, DockSide, PersistedSettings, SurfaceState, TaskRecord, WidgetNetworkStatus, WidgetTodayUsage,
} from '../types';

const PEEK_HOLD_MS = 6000;
const HOVER_PEEK_MS = 350;
const LEAVE_COLLAPSE_MS = 400;
const CLICK_DELAY_MS = 260;

interface PanelState {
  tasks: TaskRecord[];
  settings: PersistedSettings | null;
  layout: BaseLayout;
  side: DockSide;
  toast: { text: string; error: boolean } | null;
  usage: WidgetTodayUsage | null;
  usageError: string | null;
  network: WidgetNetworkStatus | null;
  networkError: string | null;
}

export function mountPanel(root: HTMLElement): void {
  applyTheme(initialTheme());
  document.body.classList.add('view-panel');
  const state: PanelState = {
    tasks: [], settings: null, layout: 'collapsed', side: 'top', toast: null,
    usage: null, usageError: null, network: null, networkError: null,
  };
  // The pinned flag as the back end holds it; null until the first settings reply. At start
  // the back end pins the panel from "alwaysOnTop" alone.
  let nativePinned: boolean | null = null;
  let pinSync: Promise<void> = Promise.resolve();
  let peekTimer = 0;
  let hoverTimer = 0;
  let clickTimer = 0;
  let toastTimer = 0;
  let initialised = false;

  const frame = h('div', { class: 'panel-frame' });
  root.appendChild(frame);

  // Pinned by the pin switch, or for as long as a task runs when "autoPinWhileRunning" is on.
  const pinned = () =>
    (state.settings?.alwaysOnTop ?? true) ||
    (state.settings?.autoPinWhileRunning === true && state.tasks.some((t) => t.status === 'running'));
  const island = () => state.settings?.dynamicIslandCompatible ?? false;

  function showToast(text: string, error = false): void {
    state.toast = { text, error };
    window.clearTimeout(toastTimer);
    toastTimer = window.setTimeout(() => { state.toast = null; render(); }, error ? 8000 : 6000);
    render();
  }

  async function setLayout(next: BaseLayout, fromNative = false): Promise<void> {
    window.clearTimeout(peekTimer);
    if (next === state.layout && !fromNative) return;
    const name = layoutName(next, pinned());
    const before = state.layout;
    state.layout = next;
    if (next === 'widgets') refreshWidgets();
    if (fromNative) { render(); return; }
    try {
      if (next !== 'collapsed') await invoke('prepare_panel_layout', { layout: name });
      render();
      await invoke('apply_panel_layout', { layout: name });
    } catch (err) {
      // The window kept its frame: drawing the new layout would show a clipped corner of it.
      if (state.layout === next) state.layout = before;
      render();
      debugLog(`panel layout ${name} failed: ${String(err)}`);
    }
  }

  function peekFor(ms: number): void {
    void setLayout('peek').then(() => {
      window.clearTimeout(peekTimer);
      peekTimer = window.setTimeout(() => { if (state.layout === 'peek' && !frame.matches(':hover')) void setLayout('collapsed'); }, ms);
    });
  }

  async function readSettings(): Promise<void> {
    try {
      state.settings = await invoke<PersistedSettings>('get_settings');
    } catch (err) {
      debugLog(`get_settings failed: ${String(err)}`);
      return;
    }
    applyTheme(state.settings.settingsTheme);
    if (!pinned()) state.side = state.settings.dockSide;
    if (nativePinned === null) nativePinned = state.settings.alwaysOnTop;
    await syncPin();
    render();
  }

  // Brings the back end's pinned flag and the panel's frame in line with `pinned()`. Turning
  // the pin switch off leaves the native flag set until the page clears it, and the running
  // tasks that hold an automatic pin come and go with the task list, so both paths end here.
  // Changes run one after another, so a quick on-off-on never leaves the two apart.
  function syncPin(): Promise<void> {
    pinSync = pinSync.then(async () => {
      const want = pinned();
      if (nativePinned === null || want === nativePinned) return;
      nativePinned = want;
      await invoke('set_panel_pinned', { pinned: want }).catch((e) => debugLog(`set_panel_pinned failed: ${String(e)}`));
      await invoke('apply_panel_layout', { layout: layoutName(state.layout, want) })
        .catch((e) => debugLog(`apply_panel_layout failed: ${String(e)}`));
      render();
    });
    return pinSync;
  }

  function applyTasks(next: TaskRecord[]): void {
    const before = new Map(state.tasks.map((t) => [t.id, t]));
    state.tasks = next;
    const fresh = next.some((t) => {
      const old = before.get(t.id);
      const attention = t.unread && (t.status === 'completed' || t.status === 'failed' || t.status === 'waiting');
      return attention && (!old || !old.unread || old.status !== t.status);
    });
    const quiet = isMuted(state.settings) || state.settings?.focusMode === true;
    const peek = fresh && state.layout === 'collapsed' && !quiet && initialised;
    render();
    // The peek waits for a pin change, so it is laid out in the form the panel ends up in.
    const pinChange = syncPin();
    if (peek) void pinChange.then(() => peekFor(PEEK_HOLD_MS));
  }

  async function refreshWidgets(): Promise<void> {
    invoke<WidgetTodayUsage>('widget_today_usage')
      .then((u) => { state.usage = u; state.usageError = null; })
      .catch((e) => { state.usageError = String(e); })
      .finally(render);
    invoke<WidgetNetworkStatus>('widget_network')
      .then((n) => { state.network = n; state.networkError = null; })
      .catch((e) => { state.networkError = String(e); })
      .finally(render);
  }

  async function openTask(task: TaskRecord): Promise<void> {
    try {
      const hint = await invoke<string | null>('open_task', { taskId: task.id });
      if (typeof hint === 'string' && hint) showToast(hint);
    } catch (err) {
      showToast(String(err), true);
    }
  }

  function markRead(task: TaskRecord): void {
    if (!task.unread) return;
    invoke('mark_read', { taskId: task.id }).catch((e) => showToast(String(e), true));
  }

  function markAllRead(): void {
    invoke('mark_all_read').catch((e) => showToast(String(e), true));
  }

  // ---- rendering ---------------------------------------------------------------------

  function orb(surface: SurfaceState): HTMLElement {
    const kind = surface.kind;
    const count = surface.kind === 'completed' ? surface.merged_count ?? 1 : 0;
    let glyph: Node;
    if (kind === 'completed') glyph = count > 1 ? h('span', { class: 'orb-count' }, String(count > 99 ? '99+' : count)) : icon(ICONS.check, 'orb-icon');
    else if (kind === 'failed') glyph = icon(ICONS.cross, 'orb-icon');
    else if (kind === 'waiting') glyph = icon(ICONS.bang, 'orb-icon');
    else if (kind === 'working') glyph = h('span', { class: 'orb-ring' });
    else glyph = h('img', { class: 'orb-logo', attrs: { src: './logo.svg', alt: '' } });
    return h('div', { class: `orb orb-${kind}`, data: { kind }, title: surfaceLine(surface) }, glyph);
  }

  function surfaceLine(surface: SurfaceState): string {
    switch (surface.kind) {
      case 'idle': return '没有进行中的任务';
      case 'working': return '正在工作';
      case 'waiting': return '等待你处理';
      case 'failed': return '任务失败';
      case 'completed': return surface.merged_count && surface.merged_count > 1 ? `${surface.merged_count} 个任务已完成` : '任务已完成';
    }
  }

  function collapsedView(surface: SurfaceState): HTMLElement {
    return h('div', { class: 'collapsed' }, orb(surface));
  }

  function peekView(surface: SurfaceState): HTMLElement {
    const task = surface.kind === 'idle' ? null : surface.task;
    return h('div', { class: `peek${pinned() ? ' peek-pinned' : ''}` },
      orb(surface),
      h('div', { class: 'peek-text' },
        h('div', { class: 'peek-title' }, task ? task.title : 'Quillmoth'),
        h('div', { class: 'peek-sub' },
          task ? `${sourceInfo(task.source).name} · ${surfaceLine(surface)}` : surfaceLine(surface))),
      task && task.action
        ? h('button', { class: 'btn btn-small peek-action', on: { click: (e) => { e.stopPropagation(); void openTask(task); } } }, task.action.label)
        : null);
  }

  function toolbarButton(label: string, paths: string[], onClick: () => void, extra = ''): HTMLElement {
    return h('button', { class: `icon-btn ${extra}`, title: label, attrs: { 'aria-label': label }, on: { click: (e) => { e.stopPropagation(); onClick(); } } }, icon(paths));
  }

  function header(surface: SurfaceState, title: string, buttons: HTMLElement[]): HTMLElement {
    const unread = state.tasks.filter((t) => t.unread).length;
    const running = state.tasks.filter((t) => t.status === 'running').length;
    const parts = [running ? `${running} 个进行中` : '', unread ? `${unread} 条未读` : ''].filter(Boolean);
    return h('header', { class: 'panel-header drag-handle' },
      h('div', { class: 'header-orb' }, orb(surface)),
      h('div', { class: 'header-text' },
        h('div', { class: 'header-title' }, title),
        h('div', { class: 'header-sub' }, parts.length ? parts.join(' · ') : '一切安静')),
      h('div', { class: 'header-buttons' }, ...buttons));
  }

  function taskRow(task: TaskRecord): HTMLElement {
    const src = sourceInfo(task.source);
    return h('li', {
      class: `task task-${task.status}${task.unread ? ' task-unread' : ''}`,
      data: { taskId: task.id },
      on: { click: () => markRead(task) },
    },
      h('span', { class: `src src-${task.source}`, title: src.name }, src.short),
      h('div', { class: 'task-main' },
        h('div', { class: 'task-title-line' },
          task.unread ? h('span', { class: 'unread-dot', title: '未读' }) : null,
          h('span', { class: 'task-title' }, task.title)),
        task.summary ? h('div', { class: 'task-summary' }, task.summary) : null,
        h('div', { class: 'task-meta' },
          h('span', { class: `status status-${task.status}` }, statusText(task.status)),
          h('span', { class: 'task-source-name' }, src.name),
          h('span', { class: 'task-time' }, relativeTime(task.updatedAt)))),
      task.action
        ? h('button', { class: 'btn btn-small task-action', on: { click: (e) => { e.stopPropagation(); void openTask(task); } } }, task.action.label)
        : null);
  }

  function expandedView(surface: SurfaceState): HTMLElement {
    const list = state.tasks.length
      ? h('ul', { class: 'task-list' }, ...state.tasks.map(taskRow))
      : h('div', { class: 'empty' },
          h('img', { class: 'empty-logo', attrs: { src: './logo.svg', alt: '' } }),
          h('div', { class: 'empty-title' }, '还没有任务'),
          h('div', { class: 'empty-sub' }, '在设置里打开编程助手的适配器后，它们的任务会出现在这里。'));
    const anyUnread = state.tasks.some((t) => t.unread);
    return h('div', { class: 'expanded' },
      header(surface, 'Quillmoth', [
        toolbarButton('全部标为已读', ICONS.readAll, markAllRead, anyUnread ? '' : 'is-disabled'),
        toolbarButton('小组件', ICONS.widgets, () => void setLayout('widgets')),
        toolbarButton('设置', ICONS.gear, () => invoke('open_settings').catch((e) => showToast(String(e), true))),
        toolbarButton('收起', ICONS.collapse, () => void setLayout('collapsed')),
      ]),
      list,
      toastView());
  }

  function toastView(): HTMLElement | null {
    if (!state.toast) return null;
    return h('div', { class: `toast${state.toast.error ? ' toast-error' : ''}`, role: 'status' }, state.toast.text);
  }

  function widgetsView(surface: SurfaceState): HTMLElement {
    const u = state.usage;
    const usageCard = h('section', { class: 'card card-usage' },
      h('div', { class: 'card-label' }, '今日用量'),
      state.usageError
        ? h('div', { class: 'card-error' }, state.usageError)
        : h('div', null,
            h('div', { class: 'big-number' }, u ? tokens(u.totalTokens) : '—', h('span', { class: 'unit' }, ' tokens')),
            h('div', { class: 'kv-row' },
              h('span', null, '输入 ', h('b', null, u ? tokens(u.inputTokens) : '—')),
              h('span', null, '输出 ', h('b', null, u ? tokens(u.outputTokens) : '—'))),
            h('div', { class: 'card-foot' }, u ? u.date : '读取中…')));
    const n = state.network;
    const netWord: Record<string, string> = { internet: '已联网', local: '仅本地网络', offline: '未联网' };
    const linkWord: Record<string, string> = { wifi: 'Wi‑Fi', cellular: '蜂窝网络', ethernet: '有线网络', vpn: 'VPN', other: '其他连接', none: '无连接' };
    const netCard = h('section', { class: 'card card-network' },
      h('div', { class: 'card-label' }, '网络',
        h('button', { class: 'icon-btn icon-btn-small', title: '重新检测', attrs: { 'aria-label': '重新检测' }, on: { click: () => { state.network = null; render(); void refreshWidgets(); } } }, icon(ICONS.refresh))),
      state.networkError
        ? h('div', { class: 'card-error' }, state.networkError)
        : n
          ? h('div', null,
              h('div', { class: `net-status net-${n.status}` }, netWord[n.status] ?? n.status, h('span', { class: 'net-link' }, linkWord[n.connectionType] ?? n.connectionType)),
              h('ul', { class: 'probes' }, ...n.probes.map((p) =>
                h('li', { class: p.reachable ? 'probe ok' : 'probe down' },
                  h('span', { class: 'probe-dot' }),
                  h('span', { class: 'probe-name' }, p.service),
                  h('span', { class: 'probe-latency' }, p.reachable && p.latencyMs != null ? `${p.latencyMs} ms` : '不可达')))),
              h('div', { class: 'card-foot' }, `检测于 ${clockTime(n.checkedAt)}`))
          : h('div', { class: 'card-foot' }, '检测中…'));
    const counts = (s: string) => state.tasks.filter((t) => t.status === s).length;
    const task = surface.kind === 'idle' ? null : surface.task;
    const taskCard = h('section', { class: 'card card-tasks' },
      h('div', { class: 'card-label' }, '任务'),
      h('div', { class: 'count-row' },
        h('div', { class: 'count' }, h('b', null, String(counts('running'))), h('span', null, '进行中')),
        h('div', { class: 'count' }, h('b', null, String(counts('waiting'))), h('span', null, '等待')),
        h('div', { class: 'count' }, h('b', null, String(state.tasks.filter((t) => t.unread).length)), h('span', null, '未读'))),
      task
        ? h('div', { class: 'latest' },
            h('span', { class: `src src-${task.source}` }, sourceInfo(task.source).short),
            h('div', { class: 'latest-text' },
              h('div', { class: 'task-title' }, task.title),
              h('div', { class: 'task-meta' }, statusText(task.status), ' · ', relativeTime(task.updatedAt))))
        : h('div', { class: 'card-foot' }, '没有需要关注的任务'));
    return h('div', { class: 'widgets' },
      header(surface, '小组件', [
        toolbarButton('任务列表', ICONS.list, () => void setLayout('expanded')),
        toolbarButton('设置', ICONS.gear, () => invoke('open_settings').catch((e) => showToast(String(e), true))),
        toolbarButton('收起', ICONS.collapse, () => void setLayout('collapsed')),
      ]),
      h('div', { class: 'cards' }, usageCard, netCard, taskCard));
  }

  function render(): void {
    const surface = deriveSurfaceState(state.tasks);
    const isPinned = pinned();
    const size = frameSize(state.layout, isPinned, island());
    const side = effectiveSide(state.layout, isPinned, state.side);
    frame.className = `panel-frame layout-${state.layout} side-${side}${isPinned ? ' pinned' : ''}`;
    frame.dataset.layout = layoutName(state.layout, isPinned);
    frame.style.width = `${size.w}px`;
    frame.style.height = `${size.h}px`;
    frame.style.left = `${frameLeft(size.w, side)}px`;
    let body: HTMLElement;
    switch (state.layout) {
      case 'collapsed': body = collapsedView(surface); break;
      case 'peek': body = peekView(surface); break;
      case 'expanded': body = expandedView(surface); break;
      case 'widgets': body = widgetsView(surface); break;
    }
    replace(frame, body);
  }

  // ---- pointer handling on the small layouts ------------------------------------------

  let downAt: { x: number; y: number } | null = null;
  frame.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    const small = state.layout === 'collapsed' || state.layout === 'peek';
    const handle = (e.target as Element).closest('.drag-handle');
    if (small || (handle && !(e.target as Element).closest('button'))) downAt = { x: e.screenX, y: e.screenY };
  });
  frame.addEventListener('pointermove', (e) => {
    if (!downAt) return;
    if (Math.abs(e.screenX - downAt.x) + Math.abs(e.screenY - downAt.y) > 4) {
      downAt = null;
      invoke('plugin:window|start_dragging').catch(() => {});
    }
  });
  window.addEventListener('pointerup', () => { downAt = null; });

  frame.addEventListener('click', (e) => {
    if (state.layout !== 'collapsed' && state.layout !== 'peek') return;
    if ((e.target as Element).closest('button')) return;
    window.clearTimeout(clickTimer);
    window.clearTimeout(hoverTimer);
    clickTimer = window.setTimeout(() => void setLayout('expanded'), CLICK_DELAY_MS);
  });
  frame.addEventListener('dblclick', () => {
    if (state.layout !== 'collapsed' && state.layout !== 'peek') return;
    window.clearTimeout(clickTimer);
    if ((state.settings?.doubleClickAction ?? 'open-latest') === 'open-latest') {
      invoke<string | null>('open_latest').catch((e) => debugLog(`open_latest failed: ${String(e)}`));
    }
  });
  frame.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    invoke('popup_panel_menu').catch((err) => debugLog(`popup_panel_menu failed: ${String(err)}`));
  });
  frame.addEventListener('mouseenter', () => {
    window.clearTimeout(hoverTimer);
    if (state.layout === 'collapsed') hoverTimer = window.setTimeout(() => { if (state.layout === 'collapsed') void setLayout('peek'); }, HOVER_PEEK_MS);
  });
  frame.addEventListener('mouseleave', () => {
    window.clearTimeout(hoverTimer);
    if (state.layout === 'peek') hoverTimer = window.setTimeout(() => { if (state.layout === 'peek') void setLayout('collapsed'); }, LEAVE_COLLAPSE_MS);
  });
  window.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && state.layout !== 'collapsed') void setLayout('collapsed');
  });

  // ---- events and start ---------------------------------------------------------------

  const subscriptions = [
    listen<TaskRecord[]>('tasks-updated', (list) => applyTasks(Array.isArray(list) ? list : [])),
    listen('settings-changed', () => void readSettings()),
    listen<DockChange>('dock-changed', (c) => { if (c && c.side) { state.side = c.side; render(); } }),
    listen<DockChange>('pinned-reanchor', (c) => {
      if (c && Number.isFinite(c.x) && Number.isFinite(c.y)) invoke('move_panel', { x: c.x, y: c.y }).catch(() => {});
    }),
    listen<string>('panel-layout', (name) => {
      if (name === 'expanded') void setLayout('expanded', true);
      else if (name === 'peek') {
        void setLayout('peek', true).then(() => {
          peekTimer = window.setTimeout(() => { if (state.layout === 'peek' && !frame.matches(':hover')) void setLayout('collapsed'); }, PEEK_HOLD_MS);
        });
      }
    }),
    listen('usage-updated', () => { if (state.layout === 'widgets') void refreshWidgets(); }),
  ];

  render();
  void (async () => {
    // Subscribe first, so no change between the first reads and the subscriptions is lost.
    await Promise.all(subscriptions);
    await readSettings();
    try {
      applyTasks(await invoke<TaskRecord[]>('list_tasks'));
    } catch (err) {
      debugLog(`list_tasks failed: ${String(err)}`);
    }
    initialised = true;
    render();
  })();
}
