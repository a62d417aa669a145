// The panel's pop-up menu, shown for the panel and for the tray icon: most entries are one
// menu action id sent to `panel_menu_action`; the usage views, sign-in and quit are reached
// through their own commands. Check marks follow the settings, read again whenever the
// menu is re-opened or changed. Signed in, the sign-in entry becomes the account entry.
import { debugLog, errorText, invoke, listen } from '../bridge';
import { h, icon, ICONS, replace } from '../dom';
import { isMuted } from '../format';
import { openSettingsAt } from '../settingsSections';
import { maskedMobile, readProfile } from '../signInText';
import { restoreSliceFaces } from '../sliceFaces';
import { applyTheme, initialTheme } from '../theme';
import type { AccountProfile, PersistedSettings } from '../contract.generated';

interface Entry {
  action: string;
  label: string;
  checked?: (s: PersistedSettings) => boolean;
  danger?: boolean;
  // Entries that run their own command instead of a menu action.
  own?: () => Promise<unknown>;
  // Entries that close the menu before their command runs.
  closes?: boolean;
  // What the entry is instead while someone is signed in.
  signedIn?: Entry;
}

const GROUPS: Entry[][] = [
  [
    { action: 'view-tasks', label: '查看任务' },
    { action: 'mark-all-read', label: '全部标为已读' },
    { action: 'usage', label: '用量与费用…', closes: true, own: () => openSettingsAt('usage') },
    { action: 'work-usage', label: 'Codex Work 用量…', closes: true, own: () => invoke('open_work_usage') },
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
    // Stays open on failure, so "not available" can be read where it was asked for.
    { action: 'login', label: '登录…', own: () => invoke('open_login'),
      signedIn: { action: 'account', label: '账号…', closes: true, own: () => openSettingsAt('account') } },
    { action: 'quit', label: '退出 Quillmoth', danger: true, closes: true, own: () => invoke('quit_app') },
  ],
];

// Who is signed in, in a few characters: the nickname, else the masked mobile number.
function accountNote(p: AccountProfile): string {
  const name = p.nickname?.trim();
  if (name) return [...name].length > 8 ? `${[...name].slice(0, 8).join('')}…` : name;
  return maskedMobile(p) ?? '已登录';
}

export function mountPanelMenu(root: HTMLElement): void {
  applyTheme(initialTheme());
  document.body.classList.add('view-menu');
  let settings: PersistedSettings | null = null;
  let profile: AccountProfile | null = null;
  // The text of an entry whose own command failed, shown under it until the menu reopens.
  let note: { action: string; text: string } | null = null;
  const menu = h('nav', { class: 'menu', role: 'menu' });
  root.appendChild(menu);

  function hide(): Promise<unknown> {
    return invoke('hide_panel_menu').catch(() => {});
  }

  async function run(entry: Entry): Promise<void> {
    if (!entry.own) {
      invoke('panel_menu_action', { action: entry.action }).catch((e) => debugLog(`panel_menu_action ${entry.action} failed: ${String(e)}`));
      return;
    }
    note = null;
    if (entry.closes) await hide();
    try {
      await entry.own();
      if (!entry.closes) await hide();
    } catch (err) {
      debugLog(`menu ${entry.action} failed: ${errorText(err)}`);
      restoreSliceFaces();
      note = { action: entry.action, text: errorText(err) };
      render();
    }
  }

  function render(): void {
    const groups = GROUPS.map((group) =>
      h('div', { class: 'menu-group' }, ...group.map((plain) => {
        const entry = plain.signedIn && profile ? plain.signedIn : plain;
        const checked = entry.checked && settings ? entry.checked(settings) : false;
        return h('button', {
          class: `menu-item${entry.danger ? ' danger' : ''}${checked ? ' checked' : ''}`,
          role: entry.checked ? 'menuitemcheckbox' : 'menuitem',
          data: { action: entry.action },
          attrs: entry.checked ? { 'aria-checked': String(checked) } : {},
          on: { click: () => void run(entry) },
        },
          h('span', { class: 'menu-check' }, checked ? icon(ICONS.check) : null),
          h('span', { class: 'menu-label' }, entry.label),
          entry.action === 'mute' && checked && settings?.mutedUntil
            ? h('span', { class: 'menu-note' }, `至 ${new Date(settings.mutedUntil).toTimeString().slice(0, 5)}`)
            : null,
          entry.action === 'account' && profile ? h('span', { class: 'menu-note' }, accountNote(profile)) : null,
          note?.action === entry.action ? h('span', { class: 'menu-note menu-error', role: 'status' }, note.text) : null);
      })));
    replace(menu, h('div', { class: 'menu-head' }, h('img', { class: 'menu-logo', attrs: { src: './logo.svg', alt: '' } }), 'Quillmoth'), ...groups);
  }

  async function refresh(): Promise<void> {
    note = null;
    // A highlight left from the last use (the pointer has not moved over the hidden window
    // since) stays off until the pointer moves in the reopened menu.
    menu.classList.add('menu-resting');
    if (document.activeElement instanceof HTMLElement) document.activeElement.blur();
    try {
      settings = await invoke('get_settings');
      applyTheme(settings.settingsTheme);
    } catch (err) {
      debugLog(`get_settings failed: ${String(err)}`);
    }
    render();
  }

  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    // Taken as handled: WebKitGTK hands a key the page left alone back to the window, and
    // with the window hidden by then the hand-back never arrives and the web view passes
    // over the next key press it gets, the next opening's Escape.
    e.preventDefault();
    invoke('hide_panel_menu').catch(() => {});
  });
  // The menu closes like a native one when the user clicks elsewhere.
  window.addEventListener('blur', () => { invoke('hide_panel_menu').catch(() => {}); });
  menu.addEventListener('pointermove', () => menu.classList.remove('menu-resting'));
  const subscriptions = [
    listen('panel-menu-opened', () => void refresh()),
    listen('settings-changed', () => void refresh()),
    listen('quillmoth-account-changed', (payload) => { profile = readProfile(payload); render(); }),
  ];
  render();
  void Promise.all(subscriptions).then(() => {
    // Asked once; later sign-ins and sign-outs arrive as events.
    invoke('account_get_profile').then((p) => { profile = readProfile(p as unknown); render(); },
      (err) => debugLog(`account_get_profile failed: ${errorText(err)}`));
    return refresh();
  });
}
