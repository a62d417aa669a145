// The panel's view builders: the orb, the collapsed and peek forms, the expanded task list
// and the widgets, each built from the controller's state with its actions wired in.
import { h, icon, ICONS, replace } from '../../dom';
import { clockTime, relativeTime, sourceInfo, statusText, tokens } from '../../format';
import { effectiveSide, frameLeft, frameSize, layoutName } from '../../layout';
import { deriveSurfaceState } from '../../surface';
import type { SurfaceState, TaskRecord } from '../../contract.generated';
import type { Size } from './frames';
import type { PanelController } from './state';

const NET_WORD: Record<string, string> = { internet: '已联网', local: '仅本地网络', offline: '未联网', blocked: '外网不可达' };
const LINK_WORD: Record<string, string> = { wifi: 'Wi‑Fi', cellular: '蜂窝网络', ethernet: '有线网络', vpn: 'VPN', other: '其他连接', none: '无连接' };

export function surfaceLine(surface: SurfaceState): string {
  switch (surface.kind) {
    case 'idle': return '没有进行中的任务';
    case 'working': return '正在工作';
    case 'waiting': return '等待你处理';
    case 'failed': return '任务失败';
    case 'completed': return surface.merged_count && surface.merged_count > 1 ? `${surface.merged_count} 个任务已完成` : '任务已完成';
  }
}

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

function collapsedView(surface: SurfaceState): HTMLElement {
  return h('div', { class: 'collapsed' }, orb(surface));
}

function peekView(ctrl: PanelController, surface: SurfaceState): HTMLElement {
  const task = surface.kind === 'idle' ? null : surface.task;
  return h('div', { class: `peek${ctrl.pinned() ? ' peek-pinned' : ''}` },
    orb(surface),
    h('div', { class: 'peek-text' },
      h('div', { class: 'peek-title' }, task ? task.title : 'Quillmoth'),
      h('div', { class: 'peek-sub' },
        task ? `${sourceInfo(task.source).name} · ${surfaceLine(surface)}` : surfaceLine(surface))),
    task && task.action
      ? h('button', { class: 'btn btn-small peek-action', on: { click: (e) => { e.stopPropagation(); void ctrl.openTask(task); } } }, task.action.label)
      : null);
}

function toolbarButton(label: string, paths: string[], onClick: () => void, extra = ''): HTMLElement {
  return h('button', { class: `icon-btn ${extra}`, title: label, attrs: { 'aria-label': label }, on: { click: (e) => { e.stopPropagation(); onClick(); } } }, icon(paths));
}

function header(ctrl: PanelController, surface: SurfaceState, title: string, buttons: HTMLElement[]): HTMLElement {
  const tasks = ctrl.state.tasks;
  const unread = tasks.filter((t) => t.unread).length;
  const running = tasks.filter((t) => t.status === 'running').length;
  const parts = [running ? `${running} 个进行中` : '', unread ? `${unread} 条未读` : ''].filter(Boolean);
  return h('header', { class: 'panel-header drag-handle' },
    h('div', { class: 'header-orb' }, orb(surface)),
    h('div', { class: 'header-text' },
      h('div', { class: 'header-title' }, title),
      h('div', { class: 'header-sub' }, parts.length ? parts.join(' · ') : '一切安静')),
    h('div', { class: 'header-buttons' }, ...buttons));
}

function taskRow(ctrl: PanelController, task: TaskRecord): HTMLElement {
  const src = sourceInfo(task.source);
  return h('li', {
    class: `task task-${task.status}${task.unread ? ' task-unread' : ''}`,
    data: { taskId: task.id },
    on: { click: () => ctrl.markRead(task) },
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
      ? h('button', { class: 'btn btn-small task-action', on: { click: (e) => { e.stopPropagation(); void ctrl.openTask(task); } } }, task.action.label)
      : null);
}

function toastView(ctrl: PanelController): HTMLElement | null {
  const toast = ctrl.state.toast;
  if (!toast) return null;
  return h('div', { class: `toast${toast.error ? ' toast-error' : ''}`, role: 'status' }, toast.text);
}

function expandedView(ctrl: PanelController, surface: SurfaceState): HTMLElement {
  const tasks = ctrl.state.tasks;
  const list = tasks.length
    ? h('ul', { class: 'task-list' }, ...tasks.map((t) => taskRow(ctrl, t)))
    : h('div', { class: 'empty' },
        h('img', { class: 'empty-logo', attrs: { src: './logo.svg', alt: '' } }),
        h('div', { class: 'empty-title' }, '还没有任务'),
        h('div', { class: 'empty-sub' }, '在设置里打开编程助手的适配器后，它们的任务会出现在这里。'));
  const anyUnread = tasks.some((t) => t.unread);
  return h('div', { class: 'expanded' },
    header(ctrl, surface, 'Quillmoth', [
      toolbarButton('全部标为已读', ICONS.readAll, () => ctrl.markAllRead(), anyUnread ? '' : 'is-disabled'),
      toolbarButton('小组件', ICONS.widgets, () => void ctrl.setLayout('widgets')),
      toolbarButton('设置', ICONS.gear, () => ctrl.openSettings()),
      toolbarButton('收起', ICONS.collapse, () => void ctrl.setLayout('collapsed')),
    ]),
    ...ctrl.state.notices.map((text) => h('div', { class: 'banner banner-alert panel-notice', role: 'alert', data: { key: 'storageNotice' } }, text)),
    list,
    toastView(ctrl));
}

function usageCard(ctrl: PanelController): HTMLElement {
  const { usage: u, usageError } = ctrl.state;
  return h('section', { class: 'card card-usage is-link', role: 'button', title: '查看用量与费用', attrs: { tabindex: '0' }, on: { click: () => ctrl.openUsage(), keydown: (e) => { if (e.key === 'Enter') ctrl.openUsage(); } } },
    h('div', { class: 'card-label' }, '今日用量', h('span', { class: 'card-more' }, '明细 ›')),
    usageError
      ? h('div', { class: 'card-error' }, usageError)
      : h('div', null,
          h('div', { class: 'big-number' }, u ? tokens(u.totalTokens) : '—', h('span', { class: 'unit' }, ' tokens')),
          h('div', { class: 'kv-row' },
            h('span', null, '输入 ', h('b', null, u ? tokens(u.inputTokens) : '—')),
            h('span', null, '输出 ', h('b', null, u ? tokens(u.outputTokens) : '—'))),
          h('div', { class: 'card-foot' }, u ? u.date : '读取中…')));
}

// The state the card shows: the system's word, except that a connection the system calls
// online is not shown as such while every probe failed.
function shownNetworkStatus(n: { status: string; probes: { reachable: boolean }[] }): string {
  if (n.status === 'internet' && n.probes.length > 0 && !n.probes.some((p) => p.reachable)) return 'blocked';
  return n.status;
}

function networkCard(ctrl: PanelController): HTMLElement {
  const { network: n, networkError } = ctrl.state;
  const shown = n ? shownNetworkStatus(n) : '';
  return h('section', { class: 'card card-network' },
    h('div', { class: 'card-label' }, '网络',
      h('button', { class: 'icon-btn icon-btn-small', title: '重新检测', attrs: { 'aria-label': '重新检测' }, on: { click: () => ctrl.recheckNetwork() } }, icon(ICONS.refresh))),
    networkError
      ? h('div', { class: 'card-error' }, networkError)
      : n
        ? h('div', null,
            h('div', { class: `net-status net-${shown}` }, NET_WORD[shown] ?? n.status, h('span', { class: 'net-link' }, LINK_WORD[n.connectionType] ?? n.connectionType)),
            h('ul', { class: 'probes' }, ...n.probes.map((p) =>
              h('li', { class: p.reachable ? 'probe ok' : 'probe down' },
                h('span', { class: 'probe-dot' }),
                h('span', { class: 'probe-name' }, p.service),
                h('span', { class: 'probe-latency' }, p.reachable && p.latencyMs != null ? `${p.latencyMs} ms` : '不可达')))),
            h('div', { class: 'card-foot' }, `检测于 ${clockTime(n.checkedAt)}`))
        : h('div', { class: 'card-foot' }, '检测中…'));
}

function taskCard(ctrl: PanelController, surface: SurfaceState): HTMLElement {
  const tasks = ctrl.state.tasks;
  const counts = (s: string) => tasks.filter((t) => t.status === s).length;
  const task = surface.kind === 'idle' ? null : surface.task;
  return h('section', { class: 'card card-tasks' },
    h('div', { class: 'card-label' }, '任务'),
    h('div', { class: 'count-row' },
      h('div', { class: 'count' }, h('b', null, String(counts('running'))), h('span', null, '进行中')),
      h('div', { class: 'count' }, h('b', null, String(counts('waiting'))), h('span', null, '等待')),
      h('div', { class: 'count' }, h('b', null, String(tasks.filter((t) => t.unread).length)), h('span', null, '未读'))),
    task
      ? h('div', { class: 'latest' },
          h('span', { class: `src src-${task.source}` }, sourceInfo(task.source).short),
          h('div', { class: 'latest-text' },
            h('div', { class: 'task-title' }, task.title),
            h('div', { class: 'task-meta' }, statusText(task.status), ' · ', relativeTime(task.updatedAt))))
      : h('div', { class: 'card-foot' }, '没有需要关注的任务'));
}

function widgetsView(ctrl: PanelController, surface: SurfaceState): HTMLElement {
  return h('div', { class: 'widgets' },
    header(ctrl, surface, '小组件', [
      toolbarButton('任务列表', ICONS.list, () => void ctrl.setLayout('expanded')),
      toolbarButton('设置', ICONS.gear, () => ctrl.openSettings()),
      toolbarButton('收起', ICONS.collapse, () => void ctrl.setLayout('collapsed')),
    ]),
    h('div', { class: 'cards' }, usageCard(ctrl), networkCard(ctrl), taskCard(ctrl, surface)),
    toastView(ctrl));
}

// Sizes the frame on the page: the page keeps the panel's anchor at a fixed x.
export function sizeFrame(frame: HTMLElement, ctrl: PanelController, size: Size): void {
  const side = effectiveSide(ctrl.state.layout, ctrl.pinned(), ctrl.state.side);
  frame.style.width = `${size.w}px`;
  frame.style.height = `${size.h}px`;
  frame.style.left = `${frameLeft(size.w, side)}px`;
}

// When the panel began to show work (its ring's turns count from then); null while it
// shows none.
let workingSince: number | null = null;

// A layout change builds the orb anew, and a new ring would start its turns again: a peek
// opening and closing would turn it twice more, each turn a repaint of the page on every
// frame. The new ring takes up the turns where the panel's ring stands, so that it turns a
// few times when work begins and then rests, whatever the layout.
function keepRingTurns(frame: HTMLElement): void {
  if (workingSince === null) return;
  const elapsed = performance.now() - workingSince;
  for (const ring of frame.querySelectorAll<HTMLElement>('.orb-ring')) {
    for (const turn of ring.getAnimations?.() ?? []) turn.currentTime = elapsed;
  }
}

// Draws the current layout into the frame and sizes the frame on the page.
export function renderPanel(frame: HTMLElement, ctrl: PanelController): void {
  const state = ctrl.state;
  const surface = deriveSurfaceState(state.tasks);
  if (surface.kind !== 'working') workingSince = null;
  else if (workingSince === null) workingSince = performance.now();
  const isPinned = ctrl.pinned();
  const side = effectiveSide(state.layout, isPinned, state.side);
  const preview = state.dockPreview ? ` dock-preview dock-preview-${state.dockPreview}` : '';
  frame.className = `panel-frame layout-${state.layout} side-${side}${isPinned ? ' pinned' : ''}${preview}`;
  frame.dataset.layout = layoutName(state.layout, isPinned);
  sizeFrame(frame, ctrl, frameSize(state.layout, isPinned, ctrl.island()));
  let body: HTMLElement;
  switch (state.layout) {
    case 'collapsed': body = collapsedView(surface); break;
    case 'peek': body = peekView(ctrl, surface); break;
    case 'expanded': body = expandedView(ctrl, surface); break;
    case 'widgets': body = widgetsView(ctrl, surface); break;
  }
  // A task's progress comes every second or so and mostly changes nothing shown: the drawn
  // view stays, so that its ring does not start turning again and the page is not laid
  // out and painted anew for it. Equal trees show the same tasks in the same places, so
  // the listeners drawn with the old one act on the same tasks.
  const drawn = frame.firstElementChild;
  if (frame.childElementCount === 1 && drawn && drawn.isEqualNode(body)) return;
  replace(frame, body);
  keepRingTurns(frame);
}
