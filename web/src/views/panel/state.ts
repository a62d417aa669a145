// The panel's state and its pin controller: what the panel shows (tasks, settings, layout,
// dock side, widgets, a toast) and the commands that change it. Views read the state and
// call the controller's actions; the controller redraws through `render` after each change.
import { debugLog, invoke } from '../../bridge';
import { isMuted } from '../../format';
import { openSettingsAt } from '../../settingsSections';
import { frameSize, layoutName, type BaseLayout } from '../../layout';
import { applyTheme } from '../../theme';
import type {
  DockSide, PersistedSettings, TaskRecord, WidgetNetworkStatus, WidgetTodayUsage,
} from '../../contract.generated';
import { animateResize, glideToPin, type Size } from './frames';

export const PEEK_HOLD_MS = 6000;

export interface PanelState {
  tasks: TaskRecord[];
  settings: PersistedSettings | null;
  layout: BaseLayout;
  side: DockSide;
  toast: { text: string; error: boolean } | null;
  // What the back end has to tell of the storage while it runs (a cache folder gone, the
  // task store opened again), as the settings window shows it.
  notices: string[];
  usage: WidgetTodayUsage | null;
  usageError: string | null;
  network: WidgetNetworkStatus | null;
  networkError: string | null;
  // While the panel is dragged: the edge it would dock at if dropped now.
  dockPreview: DockSide | null;
}

export class PanelController {
  readonly state: PanelState = {
    tasks: [], settings: null, layout: 'collapsed', side: 'top', toast: null, notices: [],
    usage: null, usageError: null, network: null, networkError: null, dockPreview: null,
  };
  // Set once the first settings and task list have been read; peeks wait for it.
  initialised = false;
  // Redraws the panel, and sizes its frame on the page during an animation; set by the
  // view once it exists.
  render: () => void = () => {};
  drawFrame: (size: Size) => void = () => {};
  // Whether the window manager holds the unpinned window in a drag (until its drop has
  // docked): no layout switch of the page's own moves or sizes the window meanwhile.
  windowHeld: () => boolean = () => false;
  // The pinned flag as the back end holds it; null until the first settings reply. At start
  // the back end pins the panel from "alwaysOnTop" alone.
  private nativePinned: boolean | null = null;
  private pinSync: Promise<void> = Promise.resolve();
  private peekTimer = 0;
  private toastTimer = 0;
  private layoutGeneration = 0;

  // `hovered` tells whether the pointer rests on the panel, which keeps a peek open.
  constructor(private readonly hovered: () => boolean) {}

  // Pinned by the pin switch, or for as long as a task runs when "autoPinWhileRunning" is on.
  pinned(): boolean {
    const s = this.state.settings;
    return (s?.alwaysOnTop ?? true) || (s?.autoPinWhileRunning === true && this.state.tasks.some((t) => t.status === 'running'));
  }

  island(): boolean {
    return this.state.settings?.dynamicIslandCompatible ?? false;
  }

  showToast(text: string, error = false): void {
    this.state.toast = { text, error };
    window.clearTimeout(this.toastTimer);
    this.toastTimer = window.setTimeout(() => { this.state.toast = null; this.render(); }, error ? 8000 : 6000);
    this.render();
  }

  // Switches the layout. Growing: the web-view backing first, then the window grows in a
  // few frames, then the new frame is applied. Shrinking: the window shrinks first, then
  // the backing follows. A newer switch takes over from one still under way, which then
  // stops without applying its frame. With `fromNative` the back end has already placed
  // the window and only the drawing changes.
  async setLayout(next: BaseLayout, fromNative = false): Promise<void> {
    window.clearTimeout(this.peekTimer);
    const state = this.state;
    if (next === state.layout && !fromNative) return;
    if (!fromNative && this.windowHeld()) return;
    const generation = ++this.layoutGeneration;
    const current = () => generation === this.layoutGeneration;
    const pinned = this.pinned();
    const name = layoutName(next, pinned);
    const before = state.layout;
    const from = frameSize(before, pinned, this.island());
    const to = frameSize(next, pinned, this.island());
    const grows = to.w * to.h > from.w * from.h;
    state.layout = next;
    if (next === 'widgets') void this.refreshWidgets();
    if (fromNative) { this.render(); return; }
    try {
      if (grows) await invoke('prepare_panel_layout', { layout: name });
      if (!current()) return;
      this.render();
      await animateResize(from, to, pinned, (size) => this.drawFrame(size), current);
      if (!current()) return;
      if (!grows && next !== 'collapsed') await invoke('prepare_panel_layout', { layout: name });
      if (!current()) return;
      this.render();
      await invoke('apply_panel_layout', { layout: name });
    } catch (err) {
      // The window kept its frame: drawing the new layout would show a clipped corner of it.
      if (state.layout === next && current()) state.layout = before;
      this.render();
      debugLog(`panel layout ${name} failed: ${String(err)}`);
    }
  }

  // Stops a layout switch under way where it stands, its frame not applied: a drag has
  // taken the window over, and its end docks the orb.
  stopLayoutSwitch(): void {
    window.clearTimeout(this.peekTimer);
    ++this.layoutGeneration;
  }

  // Keeps a peek open for `ms`, then collapses it unless the pointer rests on it.
  holdPeek(ms: number): void {
    window.clearTimeout(this.peekTimer);
    this.peekTimer = window.setTimeout(() => {
      if (this.state.layout === 'peek' && !this.hovered()) void this.setLayout('collapsed');
    }, ms);
  }

  peekFor(ms: number): void {
    void this.setLayout('peek').then(() => this.holdPeek(ms));
  }

  async readSettings(): Promise<void> {
    const state = this.state;
    try {
      state.settings = await invoke('get_settings');
    } catch (err) {
      debugLog(`get_settings failed: ${String(err)}`);
      return;
    }
    try {
      state.notices = (await invoke('storage_info'))?.inboxProblems ?? [];
    } catch (err) {
      debugLog(`storage_info failed: ${String(err)}`);
    }
    applyTheme(state.settings.settingsTheme);
    if (!this.pinned()) state.side = state.settings.dockSide;
    if (this.nativePinned === null) this.nativePinned = state.settings.alwaysOnTop;
    await this.syncPin();
    this.render();
  }

  // Brings the back end's pinned flag and the panel's frame in line with `pinned()`. Turning
  // the pin switch off leaves the native flag set until the page clears it, and the running
  // tasks that hold an automatic pin come and go with the task list, so both paths end here.
  // Changes run one after another, so a quick on-off-on never leaves the two apart.
  syncPin(): Promise<void> {
    this.pinSync = this.pinSync.then(async () => {
      const want = this.pinned();
      if (this.nativePinned === null || want === this.nativePinned) return;
      this.nativePinned = want;
      await invoke('set_panel_pinned', { pinned: want }).catch((e) => debugLog(`set_panel_pinned failed: ${String(e)}`));
      if (want) await glideToPin(layoutName(this.state.layout, true), this.island());
      await invoke('apply_panel_layout', { layout: layoutName(this.state.layout, want) })
        .catch((e) => debugLog(`apply_panel_layout failed: ${String(e)}`));
      this.render();
    });
    return this.pinSync;
  }

  applyTasks(next: TaskRecord[]): void {
    const state = this.state;
    const before = new Map(state.tasks.map((t) => [t.id, t]));
    state.tasks = next;
    const fresh = next.some((t) => {
      const old = before.get(t.id);
      const attention = t.unread && (t.status === 'completed' || t.status === 'failed' || t.status === 'waiting');
      return attention && (!old || !old.unread || old.status !== t.status);
    });
    const quiet = isMuted(state.settings) || state.settings?.focusMode === true;
    const peek = fresh && state.layout === 'collapsed' && !quiet && this.initialised;
    this.render();
    // The peek waits for a pin change, so it is laid out in the form the panel ends up in.
    const pinChange = this.syncPin();
    if (peek) void pinChange.then(() => this.peekFor(PEEK_HOLD_MS));
  }

  async refreshWidgets(): Promise<void> {
    const state = this.state;
    invoke('widget_today_usage')
      .then((u) => { state.usage = u; state.usageError = null; })
      .catch((e) => { state.usageError = String(e); })
      .finally(() => this.render());
    invoke('widget_network')
      .then((n) => { state.network = n; state.networkError = null; })
      .catch((e) => { state.networkError = String(e); })
      .finally(() => this.render());
  }

  // Drops the last network result and probes again.
  recheckNetwork(): void {
    this.state.network = null;
    this.render();
    void this.refreshWidgets();
  }

  async openTask(task: TaskRecord): Promise<void> {
    try {
      const hint = await invoke('open_task', { taskId: task.id });
      if (typeof hint === 'string' && hint) this.showToast(hint);
    } catch (err) {
      this.showToast(String(err), true);
    }
  }

  markRead(task: TaskRecord): void {
    if (!task.unread) return;
    invoke('mark_read', { taskId: task.id }).catch((e) => this.showToast(String(e), true));
  }

  markAllRead(): void {
    invoke('mark_all_read').catch((e) => this.showToast(String(e), true));
  }

  openSettings(): void {
    invoke('open_settings').catch((e) => this.showToast(String(e), true));
  }

  // The usage view is a section of the settings window.
  openUsage(): void {
    openSettingsAt('usage').catch((e) => this.showToast(String(e), true));
  }
}
