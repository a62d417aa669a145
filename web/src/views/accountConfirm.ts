// The account confirmation window: shows the one pending question (a community site asking
// to use the desktop account, a switch of the desktop account, or a notice) with the
// accounts and the site it concerns, and sends the answer. The back end closes the window.
import './signin.css';
import { errorText, invoke } from '../bridge';
import { h, icon, ICONS, replace } from '../dom';
import { accountName, readProfile, shownMobile } from '../signInText';
import { applyTheme, initialTheme } from '../theme';
import type { AccountProfile, ConfirmationRequest } from '../contract.generated';

export interface ConfirmTimings {
  retryMs: number;    // how often to ask again while nothing is pending yet
  retries: number;
}

function readRequest(value: unknown): ConfirmationRequest | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== 'string' || typeof v.expiresAt !== 'number') return null;
  if (v.kind !== 'authorize-web' && v.kind !== 'switch-desktop' && v.kind !== 'notice') return null;
  const text = (x: unknown) => (typeof x === 'string' ? x : undefined);
  return {
    id: v.id, kind: v.kind, expiresAt: v.expiresAt,
    account: readProfile(v.account) ?? undefined,
    currentAccount: readProfile(v.currentAccount) ?? undefined,
    communityHost: text(v.communityHost),
    message: text(v.message),
  };
}

function accountCard(label: string, p: AccountProfile | undefined, key: string): HTMLElement {
  if (!p) return h('div', { class: 'confirm-account', data: { key } }, h('div', { class: 'signin-label' }, label), h('div', null, '未知账号'));
  return h('div', { class: 'confirm-account', data: { key } },
    h('div', { class: 'signin-label' }, label),
    h('div', { class: 'confirm-account-name' }, accountName(p)),
    h('div', { class: 'signin-muted' }, shownMobile(p)),
    h('div', { class: 'mono signin-faint' }, `ID ${p.userId}`));
}

function left(expiresAt: number): string {
  const s = Math.max(0, Math.ceil((expiresAt - Date.now()) / 1000));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function mountAccountConfirm(root: HTMLElement, timings: ConfirmTimings = { retryMs: 300, retries: 20 }): void {
  applyTheme(initialTheme());
  document.body.classList.add('view-signin', 'view-confirm');
  const body = h('div', { class: 'confirm-body' });
  let request: ConfirmationRequest | null = null;
  let answered = false;
  let ticker: number | undefined;

  async function answer(approved: boolean): Promise<void> {
    if (!request || answered) return;
    answered = true;
    window.clearInterval(ticker);
    for (const b of body.querySelectorAll('button')) (b as HTMLButtonElement).disabled = true;
    try {
      await invoke('account_confirmation_respond', { id: request.id, approved });
      replace(body, h('div', { class: 'signin-muted confirm-closing' }, '已提交，窗口即将关闭'));
    } catch (err) {
      replace(body, h('div', { class: 'confirm-ended', data: { key: 'ended' } }, errorText(err)));
    }
  }

  const header = h('div', { class: 'signin-header', on: { mousedown: (ev) => {
    if ((ev.target as HTMLElement).closest('button')) return;
    invoke('plugin:window|start_dragging').catch(() => {});
  } } },
    h('img', { class: 'signin-logo', attrs: { src: './logo.svg', alt: '' } }),
    h('div', { class: 'signin-title' }, 'Quillmoth 账号确认'),
    h('button', { class: 'icon-btn', title: '关闭', data: { key: 'close' }, on: { click: () => void answer(false) } }, icon(ICONS.cross)));

  function buttons(no: string, yes: string): HTMLElement {
    return h('div', { class: 'confirm-actions' },
      h('button', { class: 'btn', data: { key: 'deny' }, on: { click: () => void answer(false) } }, no),
      h('button', { class: 'btn btn-primary', data: { key: 'approve' }, on: { click: () => void answer(true) } }, yes));
  }

  function render(r: ConfirmationRequest): void {
    const countdown = h('div', { class: 'confirm-countdown', data: { key: 'countdown' } }, `剩余时间 ${left(r.expiresAt)}`);
    ticker = window.setInterval(() => {
      countdown.textContent = `剩余时间 ${left(r.expiresAt)}`;
      if (Date.now() >= r.expiresAt) window.clearInterval(ticker);
    }, 1000);
    if (r.kind === 'authorize-web') {
      replace(body,
        h('div', { class: 'confirm-title', data: { key: 'kind' } }, '社区网站请求使用桌面账号登录'),
        h('div', { class: 'confirm-host-row' }, h('span', { class: 'signin-label' }, '请求来自'),
          h('span', { class: 'confirm-host', data: { key: 'host' } }, r.communityHost ?? '未知网站')),
        accountCard('将以此账号登录网页', r.account, 'account'),
        h('div', { class: 'confirm-warning' }, '只有当你刚在这个网站上点击了“使用桌面账号登录”时才允许；不认识的请求请拒绝。'),
        countdown, buttons('拒绝', '允许登录'));
    } else if (r.kind === 'switch-desktop') {
      replace(body,
        h('div', { class: 'confirm-title', data: { key: 'kind' } }, '切换桌面账号？'),
        h('div', { class: 'confirm-switch' },
          accountCard('当前桌面账号', r.currentAccount, 'currentAccount'),
          h('div', { class: 'confirm-arrow', attrs: { 'aria-hidden': 'true' } }, '→'),
          accountCard('社区中确认的账号', r.account, 'account')),
        h('div', { class: 'signin-muted' }, '切换后，桌面端将退出当前账号，改用社区中确认的账号。'),
        countdown, buttons('保持当前账号', '切换账号'));
    } else {
      replace(body,
        h('div', { class: 'confirm-title', data: { key: 'kind' } }, '社区授权未完成'),
        h('div', { class: 'confirm-message', data: { key: 'message' } }, r.message ?? ''),
        h('div', { class: 'confirm-actions confirm-bottom' },
          h('button', { class: 'btn btn-primary', data: { key: 'ok' }, on: { click: () => void answer(true) } }, '知道了')));
    }
  }

  async function load(tries: number): Promise<void> {
    try {
      request = readRequest(await invoke('account_confirmation_get'));
    } catch (err) {
      replace(body, h('div', { class: 'confirm-ended', data: { key: 'ended' } }, errorText(err)));
      return;
    }
    if (request) { render(request); return; }
    if (tries > 0) { window.setTimeout(() => void load(tries - 1), timings.retryMs); return; }
    replace(body, h('div', { class: 'confirm-ended', data: { key: 'ended' } }, '本次账号确认已结束'));
  }

  replace(body, h('div', { class: 'signin-muted' }, '正在读取…'));
  root.appendChild(h('div', { class: 'signin-window confirm-window' }, header, body));
  void load(timings.retries);
}
