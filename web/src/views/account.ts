// The settings window's account section: who is signed in (nickname, masked mobile, account
// id), signing out, and the signed-out state with the way to the login window. It follows
// "quillmoth-account-changed", which the back end sends after every sign-in, refresh and
// sign-out. Tokens never reach the page; the mobile number arrives masked.
import { errorText, invoke, listen } from '../bridge';
import { h, replace } from '../dom';

export interface AccountProfile {
  userId: string;
  mobile: string | null;
  nickname: string | null;
  avatarUrl: string | null;
}

export interface AccountSection {
  // The section's element; it keeps its state while the settings view re-renders.
  element: HTMLElement;
  // Asks the back end again who is signed in.
  refresh(): void;
}

const MASKED_MOBILE = /^\d{3}\*{4}\d{4}$/;

// A profile from the back end, or null for anything else (signed out).
function readProfile(value: unknown): AccountProfile | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.userId !== 'string' || !v.userId) return null;
  const text = (x: unknown) => (typeof x === 'string' ? x : null);
  return { userId: v.userId, mobile: text(v.mobile), nickname: text(v.nickname), avatarUrl: text(v.avatarUrl) };
}

// The first character of the name for the round badge (the avatar picture is not loaded:
// the page loads only its own files).
function initial(name: string): string {
  const first = [...name.trim()][0];
  return first ? first.toUpperCase() : '用';
}

export function createAccountSection(say: (text: string, error?: boolean) => void): AccountSection {
  let profile: AccountProfile | null = null;
  let loaded = false;
  let error: string | null = null;
  let busy = false;
  let confirming = false;
  const element = h('div', { class: 'account-section', data: { key: 'account' } });

  function show(next: AccountProfile | null): void {
    if (next?.userId !== profile?.userId) confirming = false;
    profile = next;
    loaded = true;
    error = null;
    render();
  }

  async function refresh(): Promise<void> {
    try {
      show(readProfile((await invoke('account_get_profile')) as unknown));
    } catch (err) {
      loaded = true;
      error = errorText(err);
      render();
    }
  }

  async function signOut(): Promise<void> {
    busy = true;
    render();
    try {
      await invoke('account_logout');
      show(null);
      say('已退出登录');
    } catch (err) {
      say(errorText(err), true);
    }
    busy = false;
    confirming = false;
    render();
  }

  async function openSite(): Promise<void> {
    try {
      await invoke('community_open_site');
    } catch (err) {
      say(errorText(err), true);
    }
  }

  // The community site, opened for whoever is signed in: signed in, the site may use this
  // account for a short while without asking again.
  function communityRow(): HTMLElement {
    return h('div', { class: 'row', data: { key: 'communityRow' } },
      h('div', { class: 'row-text' },
        h('div', { class: 'row-label' }, 'Quillmoth 社区'),
        h('div', { class: 'row-desc' }, profile
          ? '在浏览器中打开社区，可直接使用当前桌面账号登录网页。'
          : '在浏览器中打开社区；登录桌面账号后，社区可使用桌面账号登录。')),
      button('打开社区', 'openCommunity', () => void openSite()));
  }

  async function openLogin(): Promise<void> {
    try {
      await invoke('open_login');
    } catch (err) {
      say(errorText(err), true);
    }
  }

  function button(label: string, key: string, onClick: () => void, primary = false): HTMLButtonElement {
    const b = h('button', { class: `btn${primary ? ' btn-primary' : ''}`, data: { key }, on: { click: onClick } }, label);
    b.disabled = busy;
    return b;
  }

  function signedIn(p: AccountProfile): HTMLElement {
    const name = p.nickname?.trim() ? p.nickname : '未设置昵称';
    const mobile = p.mobile && MASKED_MOBILE.test(p.mobile) ? p.mobile : null;
    return h('section', { class: 'settings-card' }, h('h2', null, '账号'),
      h('div', { class: 'account-head' },
        h('div', { class: 'account-avatar', attrs: { 'aria-hidden': 'true' } }, initial(p.nickname ?? '')),
        h('div', { class: 'account-who' },
          h('div', { class: 'account-name', data: { key: 'nickname' } }, name),
          h('div', { class: 'account-state' }, h('span', { class: 'badge badge-ok' }, '已登录')))),
      h('div', { class: 'info-grid' },
        h('div', { class: 'info-label' }, '手机号'), h('div', { data: { key: 'mobile' } }, mobile ?? '未绑定'),
        h('div', { class: 'info-label' }, '账号 ID'), h('div', { class: 'mono', data: { key: 'userId' } }, p.userId)),
      confirming
        ? h('div', { class: 'row', data: { key: 'confirmRow' } },
            h('div', { class: 'row-text' },
              h('div', { class: 'row-label' }, '退出当前账号？'),
              h('div', { class: 'row-desc' }, '退出后，语音输入等账号功能需要重新登录才能使用。')),
            button('取消', 'cancelLogout', () => { confirming = false; render(); }),
            button(busy ? '正在退出…' : '退出登录', 'confirmLogout', () => void signOut(), true))
        : h('div', { class: 'row' },
            h('div', { class: 'row-text' }, h('div', { class: 'row-desc' }, '登录状态保存在系统钥匙环中，重新启动后自动恢复。')),
            button('退出登录', 'logout', () => { confirming = true; render(); })),
      communityRow());
  }

  function signedOut(): HTMLElement {
    return h('section', { class: 'settings-card' }, h('h2', null, '账号'),
      h('div', { class: 'row' },
        h('div', { class: 'row-text' },
          h('div', { class: 'row-label', data: { key: 'signedOut' } }, '未登录'),
          h('div', { class: 'row-desc' }, '登录 Quillmoth 账号后，可以使用语音输入及其额度。')),
        button('登录', 'login', () => void openLogin(), true)),
      communityRow());
  }

  function render(): void {
    if (!loaded) {
      replace(element, h('div', { class: 'loading' }, '正在读取账号…'));
      return;
    }
    if (error && !profile) {
      replace(element, h('section', { class: 'settings-card' }, h('h2', null, '账号'),
        h('div', { class: 'row' },
          h('div', { class: 'row-text' }, h('div', { class: 'account-error', data: { key: 'accountError' } }, error)),
          button('重试', 'retry', () => void refresh()))));
      return;
    }
    replace(element, profile ? signedIn(profile) : signedOut());
  }

  void listen('quillmoth-account-changed', (payload) => show(readProfile(payload)));
  render();
  void refresh();
  return { element, refresh: () => void refresh() };
}
