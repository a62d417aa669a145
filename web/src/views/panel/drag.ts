// Dragging the panel. The window manager moves the window; while it does, the panel asks
// the back end where it would dock (`preview_dock`) and marks that edge, and when the drag
// is over an unpinned panel settles through `dock_after_drag` (a larger panel shrinks to
// the collapsed orb where it was dropped). The polling runs only during a drag.
import { debugLog, invoke } from '../../bridge';
import type { PanelController } from './state';

const POLL_MS = 120;
// The pointer is back with the page after the window manager's grab, or the window has
// not moved for this long: the drag is over.
const SETTLE_MS = 1200;
const NEVER_MOVED_MS = 3000;
// Pointer events this soon after the drag began still belong to the press that started it.
const GRACE_MS = 150;
// After a pinned panel's release: the re-anchor (320 ms after the last move) and the move
// back. A drag longer than the longest one is over whatever the page saw.
const PINNED_SETTLE_MS = 1000;
const PINNED_DRAG_MAX_MS = 15000;

export class PanelDrag {
  private poll = 0;
  private startedAt = 0;
  private lastMoveAt = 0;
  private last: { x: number; y: number } | null = null;
  private moved = false;
  private busy = false;
  // From the drop until the orb has docked there.
  private docking = false;
  private pressAt: { x: number; y: number } | null = null;
  // A pinned panel's drag: hovers open no peek from its start until a moment after its
  // release (the window goes back to its place then, from under the pointer), and never
  // for longer than a drag may last.
  private pinnedDragAt = 0;
  private pinnedReleasedAt = 0;
  // Runs once when a pinned panel's drag is let go.
  onPinnedRelease: () => void = () => {};

  constructor(private readonly ctrl: PanelController) {
    const end = (e: PointerEvent | MouseEvent) => {
      if (e.buttons !== 0) return;
      // The back end hands the page the release of the press it gave the window manager, at
      // the press's own place, however late a busy machine delivers it: no end of the drag.
      if (e.type === 'pointerup' && this.pressAt && e.screenX === this.pressAt.x && e.screenY === this.pressAt.y) {
        this.pressAt = null;
        return;
      }
      this.pinnedReleased();
      if (!this.poll) return;
      if (performance.now() - this.startedAt > GRACE_MS) void this.finish();
    };
    for (const name of ['pointermove', 'pointerup', 'pointerdown', 'mousemove', 'mouseover'] as const) {
      window.addEventListener(name, end);
    }
  }

  // An unpinned panel's drag, from its start until its drop has docked.
  get dragging(): boolean {
    return this.poll !== 0 || this.docking;
  }

  // The back end docked the orb where the window manager let it go: the drag is over,
  // though the pointer, off a window that shrank under it, may bring the page no event.
  docked(): void {
    if (this.poll && performance.now() - this.startedAt > GRACE_MS) void this.finish();
  }

  // A pointer event with no button held, or the window system's word that the pointer
  // left with none held: a pinned panel's drag, if one is under way, was let go.
  pinnedReleased(): void {
    if (this.pinnedDragAt && !this.pinnedReleasedAt && performance.now() - this.pinnedDragAt > GRACE_MS) {
      this.pinnedReleasedAt = performance.now();
      this.onPinnedRelease();
    }
  }

  // Whether a pinned panel's drag is under way (its button not yet let go).
  get pinnedDragging(): boolean {
    return this.pinnedDragAt !== 0 && !this.pinnedReleasedAt && performance.now() - this.pinnedDragAt <= PINNED_DRAG_MAX_MS;
  }

  // Whether hovers are held back now: during a pinned panel's drag and just after it.
  get holdingHover(): boolean {
    if (!this.pinnedDragAt) return false;
    const now = performance.now();
    if (now - this.pinnedDragAt > PINNED_DRAG_MAX_MS) return false;
    return !this.pinnedReleasedAt || now - this.pinnedReleasedAt < PINNED_SETTLE_MS;
  }

  // Hands the pressed pointer (pressed at `from`, screen pixels) to the window manager and
  // follows the drag.
  start(from: { x: number; y: number } | null = null): void {
    invoke('plugin:window|start_dragging').catch(() => {});
    // A pinned panel goes back to its pinned place by itself; only a docked one snaps.
    if (this.ctrl.pinned()) {
      this.pinnedDragAt = performance.now();
      this.pinnedReleasedAt = 0;
      this.pressAt = from;
      return;
    }
    if (this.poll) return;
    // A peek opening as the press came would move the window under the window manager.
    this.ctrl.stopLayoutSwitch();
    this.pressAt = from;
    this.startedAt = this.lastMoveAt = performance.now();
    this.last = null;
    this.moved = false;
    this.poll = window.setInterval(() => void this.tick(), POLL_MS);
  }

  private async tick(): Promise<void> {
    if (this.busy || !this.poll) return;
    this.busy = true;
    try {
      const [side, at] = await Promise.all([
        invoke('preview_dock'),
        invoke('plugin:window|outer_position').catch(() => null),
      ]);
      if (!this.poll) return;
      const now = performance.now();
      if (at && (!this.last || at.x !== this.last.x || at.y !== this.last.y)) {
        if (this.last) this.moved = true;
        this.last = at;
        this.lastMoveAt = now;
      }
      if (side !== this.ctrl.state.dockPreview) {
        this.ctrl.state.dockPreview = side;
        this.ctrl.render();
      }
      if (now - this.lastMoveAt > (this.moved ? SETTLE_MS : NEVER_MOVED_MS)) void this.finish();
    } catch (err) {
      // No preview from this back end: the drag still ends by the pointer.
      if (this.ctrl.state.dockPreview !== null) { this.ctrl.state.dockPreview = null; this.ctrl.render(); }
      debugLog(`preview_dock failed: ${String(err)}`);
    } finally {
      this.busy = false;
    }
  }

  private async finish(): Promise<void> {
    if (!this.poll) return;
    window.clearInterval(this.poll);
    this.poll = 0;
    this.docking = true;
    const state = this.ctrl.state;
    state.dockPreview = null;
    try {
      const change = await invoke('dock_after_drag');
      if (change?.side) state.side = change.side;
      // A larger panel was shrunk to the orb where it stands.
      if (state.layout !== 'collapsed') await this.ctrl.setLayout('collapsed', true);
    } catch (err) {
      debugLog(`dock_after_drag failed: ${String(err)}`);
    } finally {
      this.docking = false;
    }
    this.ctrl.render();
  }
}
