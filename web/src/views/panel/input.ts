// The panel's input handlers: dragging the small layouts and the header (drag.ts follows
// the drag), click to expand,
// double click for the latest task, the context menu, hover peeks and Escape.
import { debugLog, invoke } from '../../bridge';
import { PanelDrag } from './drag';
import type { PanelController } from './state';

const HOVER_PEEK_MS = 350;
const LEAVE_COLLAPSE_MS = 400;
const CLICK_DELAY_MS = 260;

export interface PanelPointer {
  // The window system saw the pointer come over the panel's window, or leave it.
  crossed(over: boolean): void;
  // The back end puts the pinned panel back at its place: a drag of it is over, however
  // its release went (a compositor's move may hand the page none). True when that ended a
  // drag, whose peek then closes to the orb at the place.
  putBack(): boolean;
  // The back end docked the panel ("dock-changed").
  docked(): void;
}

export function wirePanelInput(frame: HTMLElement, ctrl: PanelController): PanelPointer {
  const state = ctrl.state;
  const small = () => state.layout === 'collapsed' || state.layout === 'peek';
  let hoverTimer = 0;
  let clickTimer = 0;
  const drag = new PanelDrag(ctrl);
  // A peek closing under a drag would be sized and placed from where the window manager
  // had the window a moment before, on the monitor it was leaving; the drop closes it.
  ctrl.windowHeld = () => drag.dragging;
  // A pinned panel's peek stays whole while it is dragged: the window manager holds it by
  // the point pressed, and an orb cut from its left end would trail the pointer. It closes
  // when the drag is let go (the panel goes back to its place then).
  drag.onPinnedRelease = () => {
    window.clearTimeout(hoverTimer);
    hoverTimer = 0;
    if (state.layout === 'peek') void ctrl.setLayout('collapsed');
  };

  let downAt: { x: number; y: number } | null = null;
  // A press that became a drag is no click, even when the button comes up over the panel.
  let dragged = false;
  frame.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    dragged = false;
    // A press is no hover: a peek opening under a drag would move the window the window
    // manager is moving.
    window.clearTimeout(hoverTimer);
    hoverTimer = 0;
    const handle = (e.target as Element).closest('.drag-handle');
    if (small() || (handle && !(e.target as Element).closest('button'))) downAt = { x: e.screenX, y: e.screenY };
  });
  // On the window, not the frame: on a busy machine the first move the page sees may already
  // lie beyond the small orb, over nothing of the frame.
  window.addEventListener('pointermove', (e) => {
    if (!downAt) return;
    if (e.buttons === 0) { downAt = null; return; }  // its release went elsewhere
    if (Math.abs(e.screenX - downAt.x) + Math.abs(e.screenY - downAt.y) > 4) {
      const from = downAt;
      downAt = null;
      dragged = true;
      drag.start(from);
    }
  });
  window.addEventListener('pointerup', () => { downAt = null; });
  // The window manager moves the panel; WebKit's own drag of the glyph or a picture would
  // take the pointer from it.
  frame.addEventListener('dragstart', (e) => { e.preventDefault(); });

  frame.addEventListener('click', (e) => {
    if (dragged) { dragged = false; return; }
    if (!small()) return;
    if ((e.target as Element).closest('button')) return;
    window.clearTimeout(clickTimer);
    window.clearTimeout(hoverTimer);
    clickTimer = window.setTimeout(() => void ctrl.setLayout('expanded'), CLICK_DELAY_MS);
  });
  frame.addEventListener('dblclick', () => {
    if (!small()) return;
    window.clearTimeout(clickTimer);
    if ((state.settings?.doubleClickAction ?? 'open-latest') === 'open-latest') {
      invoke('open_latest').catch((e) => debugLog(`open_latest failed: ${String(e)}`));
    }
  });
  frame.addEventListener('contextmenu', (e) => {
    e.preventDefault();
    invoke('popup_panel_menu').catch((err) => debugLog(`popup_panel_menu failed: ${String(err)}`));
  });
  // A closing the window system asked for (the pointer really is away) is called off by
  // its word only: the page's own enter may be a late one of a pointer long gone.
  let closingForWindowSystem = false;
  const entered = (fromPage: boolean) => {
    if (fromPage && closingForWindowSystem) return;
    // Nor while the button is down: a press may yet become a drag; nor while a pinned
    // panel's drag settles (the pointer it was dropped under is no hover).
    if (downAt || drag.dragging || drag.holdingHover) return;
    closingForWindowSystem = false;
    window.clearTimeout(hoverTimer);
    hoverTimer = 0;
    if (state.layout === 'collapsed') hoverTimer = window.setTimeout(() => { hoverTimer = 0; if (state.layout === 'collapsed') void ctrl.setLayout('peek'); }, HOVER_PEEK_MS);
  };
  const left = (fromPage: boolean) => {
    window.clearTimeout(hoverTimer);
    hoverTimer = 0;
    if (drag.pinnedDragging || drag.dragging) return;
    closingForWindowSystem = !fromPage && state.layout === 'peek';
    if (state.layout === 'peek') hoverTimer = window.setTimeout(() => { hoverTimer = 0; closingForWindowSystem = false; if (state.layout === 'peek') void ctrl.setLayout('collapsed'); }, LEAVE_COLLAPSE_MS);
  };
  frame.addEventListener('mouseenter', () => entered(true));
  frame.addEventListener('mouseleave', () => left(true));
  window.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && state.layout !== 'collapsed') void ctrl.setLayout('collapsed');
  });
  // The window system's word, given once the pointer's crossings settled, is where the
  // pointer really is: the page misses a leave after the panel menu was open, and on a
  // busy machine or after a jump of the pointer its enter and leave may come in any order.
  return {
    crossed(over: boolean): void {
      if (!over) drag.pinnedReleased();
      if (!over) left(false);
      else if (closingForWindowSystem || (state.layout === 'collapsed' && !hoverTimer)) entered(false);
    },
    putBack(): boolean {
      if (!drag.pinnedDragging) return false;
      drag.pinnedReleased();
      return true;
    },
    docked(): void {
      drag.docked();
    },
  };
}
