// The panel's pop-up menu: each entry is one menu action id sent to `panel_menu_action`.
// Check marks follow the settings, read again whenever the menu is re-opened or changed.
import { debugLog, invoke, listen } from '../bridge';
import { h, icon, ICONS, replace } from '../dom';
import { isMuted } from '../format';
import { applyTheme, initialTheme } from '../theme';
import type { PersistedSettings } from '../types';

interface Entry {
  action: string;
  label: string;
  checked?: (s: PersistedSettings) => boolean;
  danger?: boolean;
}

const GROUPS: Entry[][] = [
  [
    { action: 'view-tasks', label: '查看任务' },
    { action: 'mark-all-read', label: '全部标为已读' },
  ],
  [
    { action: 'pin', label: '置顶', checked: (s) => s.alwaysOnTop },
    { action: 'mute', label: '静音 1 小时', checked: (s) => isMuted(s) },
    { action: 'focus', label: '专注模式', checked: (s) => s.focusMode },
    { action: 'voice', label: '语音输入', checked: (s) => s.voice?.enabled === true },
    { action: 'dynamic-island', label: '兼容灵动岛', checked: (s) => s.dynamicIslandCompatible },
  ],
  [
    { action: 'settings', label: '设置…' },
    { action: 'quit', label: '退出 Quillmoth', danger: true },
  ],
];

export function mountPanelMenu(root: HTMLElement): void {
  applyTheme(initialTheme());
  document.body.classList.add('view-menu');
  let settings: PersistedSettings | null = null;
  const menu = h('nav', { class: 'menu', role: 'menu' });
  root.appendChild(menu);

  function run(action: string): void {
    invoke('panel_menu_action', { action }).catch((e) => debugLog(`panel_menu_action ${action} failed: ${String(e)}`));
  }

  function render(): void {
    const groups = GROUPS.map((group) =>
      h('div', { class: 'menu-group' }, ...group.map((entry) => {
        const checked = entry.checked && settings ? entry.checked(settings) : false;
        return h('button', {
          class: `menu-item${entry.danger ? ' danger' : ''}${checked ? ' checked' : ''}`,
          role: entry.checked ? 'menuitemcheckbox' : 'menuitem',
          data: { action: entry.action },
          attrs: entry.checked ? { 'aria-checked': String(checked) } : {},
          on: { click: () => run(entry.action) },
        },
          h('span', { class: 'menu-check' }, checked ? icon(ICONS.check) : null),
          h('span', { class: 'menu-label' }, entry.label),
          entry.action === 'mute' && checked && settings?.mutedUntil
            ? h('span', { class: 'menu-note' }, `至 ${new Date(settings.mutedUntil).toTimeString().slice(0, 5)}`)
            : null);
      })));
    replace(menu, h('div', { class: 'menu-head' }, h('img', { class: 'menu-logo', attrs: { src: './logo.svg', alt: '' } }), 'Quillmoth'), ...groups);
  }

  async function refresh(): Promise<void> {
    try {
      settings = await invoke<PersistedSettings>('get_settings');
      applyTheme(settings.settingsTheme);
    } catch (err) {
      debugLog(`get_settings failed: ${String(err)}`);
    }
    render();
  }

  window.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') invoke('hide_panel_menu').catch(() => {});
  });
  // The menu closes like a native one when the user clicks elsewhere.
  window.addEventListener('blur', () => { invoke('hide_panel_menu').catch(() => {}); });
  const subscriptions = [
    listen('panel-menu-opened', () => void refresh()),
    listen('settings-changed', () => void refresh()),
  ];
  render();
  void Promise.all(subscriptions).then(refresh);
}
