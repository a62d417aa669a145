// The main window's panel: the collapsed orb with the surface state, the peek strip, the
// expanded task list and the widgets, each in its pinned form while the panel is pinned.
// Renders from `list_tasks` / `get_settings` replies and the pushed events; every user
// action is one back-end command. State and pin control, view builders and input handlers
// live in their own modules beside this one.
import { debugLog, invoke, listen } from '../../bridge';
import { h } from '../../dom';
import { applyTheme, initialTheme } from '../../theme';
import { wirePanelInput } from './input';
import { PanelController, PEEK_HOLD_MS } from './state';
import { renderPanel, sizeFrame } from './views';

export function mountPanel(root: HTMLElement): void {
  applyTheme(initialTheme());
  document.body.classList.add('view-panel');
  const frame = h('div', { class: 'panel-frame' });
  root.appendChild(frame);
  // Whether the window system last saw the pointer over the panel's window; null until it
  // said. A page that missed the pointer's leave still matches :hover.
  let pointerOver: boolean | null = null;
  const ctrl = new PanelController(() => pointerOver !== false && frame.matches(':hover'));
  ctrl.render = () => renderPanel(frame, ctrl);
  ctrl.drawFrame = (size) => sizeFrame(frame, ctrl, size);
  const pointer = wirePanelInput(frame, ctrl);
  // The page's own enter makes :hover true again: the window system's last word no longer holds.
  frame.addEventListener('mouseenter', () => { pointerOver = null; });

  const state = ctrl.state;
  const subscriptions = [
    listen('tasks-updated', (list) => ctrl.applyTasks(Array.isArray(list) ? list : [])),
    listen('settings-changed', () => void ctrl.readSettings()),
    listen('dock-changed', (c) => {
      if (c && c.side) { state.side = c.side; ctrl.render(); }
      if (c && !c.preview) pointer.docked();
    }),
    listen('pinned-reanchor', (c) => {
      // After a drag the orb's own layout goes to the place; otherwise the panel is moved there.
      const peek = state.layout === 'peek';
      if (pointer.putBack() && peek) return;
      if (c && Number.isFinite(c.x) && Number.isFinite(c.y)) invoke('move_panel', { x: c.x, y: c.y }).catch(() => {});
    }),
    listen('panel-layout', (name) => {
      if (name === 'expanded') void ctrl.setLayout('expanded', true);
      else if (name === 'peek') void ctrl.setLayout('peek', true).then(() => ctrl.holdPeek(PEEK_HOLD_MS));
    }),
    listen('panel-pointer', (p) => {
      if (p && typeof p.over === 'boolean') {
        pointerOver = p.over;
        pointer.crossed(p.over);
      }
    }),
    listen('usage-updated', () => { if (state.layout === 'widgets') void ctrl.refreshWidgets(); }),
  ];

  ctrl.render();
  void (async () => {
    // Subscribe first, so no change between the first reads and the subscriptions is lost.
    await Promise.all(subscriptions);
    await ctrl.readSettings();
    try {
      ctrl.applyTasks(await invoke('list_tasks'));
    } catch (err) {
      debugLog(`list_tasks failed: ${String(err)}`);
    }
    ctrl.initialised = true;
    ctrl.render();
  })();
}
