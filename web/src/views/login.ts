// The login window: sign-in by SMS code (with the resend countdown and the masked number
// the code went to), by WeChat QR code in the browser (availability, the scan's status,
// the bind-mobile step) and by the community site in the browser. The back end keeps every
// token, poll token and verifier; this page knows sessions only by their ids.
import './signin.css';
import { errorText, invoke } from '../bridge';
import { h, icon, ICONS, replace, asSwitch } from '../dom';
import { accountName, BAD_MOBILE, mainlandMobile, maskMobile, shownMobile } from '../signInText';
import { applyTheme, initialTheme } from '../theme';
import type { AccountProfile, StatusResult, WechatStatus } from '../contract.generated';

type Tab = 'sms' | 'wechat' | 'community';

const RESEND_SECONDS = 60;
const POLL_MS = 2000;

export interface LoginTimings {
  pollMs: number;
  closeAfterMs: number;
}

export function mountLogin(root: HTMLElement, timings: LoginTimings = { pollMs: POLL_MS, closeAfterMs: 1500 }): void {
  applyTheme(initialTheme());
  document.body.classList.add('view-signin');
  let tab: Tab = 'sms';
  let signedIn: AccountProfile | null = null;
  // Whatever the tab started at the back end that must be withdrawn when the user leaves.
  let leave: (() => void) | null = null;

  const body = h('div', { class: 'signin-body' });
  const tabs = h('div', { class: 'signin-tabs', role: 'tablist' });

  function closeWindow(): void {
    leave?.();
    leave = null;
    invoke('plugin:window|close').catch(() => {});
  }

  const header = h('div', { class: 'signin-header', on: { mousedown: (ev) => {
    if ((ev.target as HTMLElement).closest('button')) return;
    invoke('plugin:window|start_dragging').catch(() => {});
  } } },
    h('img', { class: 'signin-logo', attrs: { src: './logo.svg', alt: '' } }),
    h('div', { class: 'signin-title' }, '登录 Quillmoth'),
    h('button', { class: 'icon-btn', title: '关闭', data: { key: 'close' }, on: { click: closeWindow } }, icon(ICONS.cross)));

  function done(profile: AccountProfile): void {
    leave = null;
    signedIn = profile;
    render();
    window.setTimeout(() => invoke('plugin:window|close').catch(() => {}), timings.closeAfterMs);
  }

  function renderTabs(): void {
    const item = (id: Tab, label: string) => h('button', {
      class: `signin-tab${tab === id ? ' is-active' : ''}`, role: 'tab', data: { tab: id },
      on: { click: () => { if (tab !== id) { leave?.(); leave = null; tab = id; render(); } } },
    }, label);
    replace(tabs, item('sms', '短信登录'), item('wechat', '微信登录'), item('community', '社区登录'));
  }

  function render(): void {
    if (signedIn) {
      replace(body, h('div', { class: 'signin-done', data: { key: 'done' } },
        h('div', { class: 'signin-done-mark' }, icon(ICONS.check)),
        h('div', { class: 'signin-done-name' }, accountName(signedIn)),
        h('div', { class: 'signin-muted' }, shownMobile(signedIn)),
        h('div', { class: 'signin-muted' }, '已登录，窗口即将关闭')));
      replace(tabs);
      return;
    }
    renderTabs();
    const pane = h('div', { class: 'signin-pane', data: { pane: tab } });
    replace(body, pane);
    if (tab === 'sms') leave = smsPane(pane, done);
    else if (tab === 'wechat') leave = wechatPane(pane, done, timings);
    else leave = communityPane(pane, done, timings);
  }

  root.appendChild(h('div', { class: 'signin-window' }, header,
    h('div', { class: 'signin-main' },
      h('div', { class: 'signin-aside' },
        h('div', { class: 'signin-aside-title' }, '一个账号，连接桌面与社区'),
        h('div', { class: 'signin-muted' }, '登录后可使用语音输入及其额度；登录状态保存在系统钥匙环中。')),
      h('div', { class: 'signin-form' }, tabs, body))));
  window.addEventListener('beforeunload', () => leave?.());
  render();
}

function field(label: string, input: HTMLInputElement, extra?: HTMLElement): HTMLElement {
  return h('label', { class: 'signin-field' }, h('span', { class: 'signin-label' }, label),
    h('div', { class: 'signin-input-row' }, input, extra ?? null));
}

function input(key: string, placeholder: string, mode: string): HTMLInputElement {
  return h('input', { class: 'signin-input', type: 'text', data: { key },
    attrs: { placeholder, inputmode: mode, autocomplete: 'off', spellcheck: 'false' } });
}

function message(): { el: HTMLElement; say(text: string, error?: boolean): void } {
  const el = h('div', { class: 'signin-message', data: { key: 'message' }, role: 'status' });
  return { el, say(text, error = false) { el.textContent = text; el.classList.toggle('is-error', error); } };
}

// A "send code" button with its resend countdown; only a mainland mobile number goes out,
// as its 11 digits.
function codeSender(mobile: HTMLInputElement, say: (t: string, e?: boolean) => void): { button: HTMLButtonElement; stop(): void } {
  let left = 0;
  let timer: number | undefined;
  const button = h('button', { class: 'btn signin-send', data: { key: 'sendCode' } }, '获取验证码');
  const show = () => {
    button.disabled = left > 0;
    button.textContent = left > 0 ? `${left} 秒后重发` : '获取验证码';
  };
  button.addEventListener('click', async (ev) => {
    ev.preventDefault();
    if (!mobile.value.trim()) { say('请输入手机号', true); return; }
    const number = mainlandMobile(mobile.value);
    if (!number) { say(BAD_MOBILE, true); return; }
    button.disabled = true;
    try {
      await invoke('account_send_sms', { mobile: number });
      say(`验证码已发送至 ${maskMobile(number)}`);
      left = RESEND_SECONDS;
      show();
      timer = window.setInterval(() => {
        left -= 1;
        show();
        if (left <= 0) window.clearInterval(timer);
      }, 1000);
    } catch (err) {
      say(errorText(err), true);
      show();
    }
  });
  return { button, stop: () => window.clearInterval(timer) };
}

function rememberBox(): { el: HTMLElement; checked(): boolean } {
  const box = h('input', { type: 'checkbox', data: { key: 'remember' } });
  box.checked = true;
  return { el: h('label', { class: 'signin-remember' }, asSwitch(box), h('span', null, '记住登录状态')), checked: () => box.checked };
}

function smsPane(pane: HTMLElement, done: (p: AccountProfile) => void): () => void {
  const mobile = input('mobile', '手机号', 'tel');
  const code = input('code', '6 位验证码', 'numeric');
  const msg = message();
  const sender = codeSender(mobile, msg.say);
  const remember = rememberBox();
  const submit = h('button', { class: 'btn btn-primary signin-submit', data: { key: 'login' } }, '登录');
  submit.addEventListener('click', async () => {
    if (!mobile.value.trim() || !code.value.trim()) { msg.say('请输入手机号和验证码', true); return; }
    const number = mainlandMobile(mobile.value);
    if (!number) { msg.say(BAD_MOBILE, true); return; }
    submit.disabled = true;
    submit.textContent = '正在登录…';
    try {
      done(await invoke('account_login_mobile', { mobile: number, code: code.value, rememberMe: remember.checked() }));
    } catch (err) {
      msg.say(errorText(err), true);
      submit.disabled = false;
      submit.textContent = '登录';
    }
  });
  pane.append(field('手机号', mobile), field('验证码', code, sender.button), remember.el, submit, msg.el);
  return () => sender.stop();
}

const WECHAT_ENDED: Partial<Record<WechatStatus, string>> = {
  DENIED: '已在微信中拒绝登录', FAILED: '微信登录失败，请重试', EXPIRED: '二维码已过期，请重新扫码', CONSUMED: '本次微信登录已使用，请重新扫码',
};

function wechatPane(pane: HTMLElement, done: (p: AccountProfile) => void, t: LoginTimings): () => void {
  let sessionId: string | null = null;
  let timer: number | undefined;
  let over = false;
  const msg = message();
  const area = h('div', { class: 'signin-stage' });
  const remember = rememberBox();

  const stopPolling = () => { window.clearTimeout(timer); timer = undefined; };
  const cancel = () => {
    over = true;
    stopPolling();
    if (sessionId) invoke('wechat_cancel', { sessionId }).catch(() => {});
    sessionId = null;
  };

  function start(): void {
    replace(area, h('div', { class: 'signin-muted' }, '点击下方按钮，在浏览器中打开微信扫码页面。'),
      h('button', { class: 'btn btn-primary signin-submit', data: { key: 'wechatStart' }, on: { click: () => void create() } }, '微信扫码登录'));
  }

  async function create(): Promise<void> {
    msg.say('');
    try {
      const session = await invoke('wechat_create');
      sessionId = session.sessionId;
      await invoke('wechat_open', { sessionId });
      waiting();
      poll();
    } catch (err) {
      msg.say(errorText(err), true);
    }
  }

  function waiting(): void {
    replace(area,
      h('div', { class: 'signin-qr', attrs: { 'aria-hidden': 'true' } }, icon(['M4 4h6v6H4z', 'M14 4h6v6h-6z', 'M4 14h6v6H4z', 'M14 14h2v2h-2z', 'M18 18h2v2h-2z', 'M14 18h2', 'M18 14h2'])),
      h('div', { class: 'signin-muted', data: { key: 'wechatWaiting' } }, '已在浏览器中打开微信扫码页面，请用微信扫码并确认。'),
      h('div', { class: 'signin-actions' },
        h('button', { class: 'btn', data: { key: 'wechatReopen' }, on: { click: () => {
          if (sessionId) invoke('wechat_open', { sessionId }).catch((err) => msg.say(errorText(err), true));
        } } }, '重新打开'),
        h('button', { class: 'btn', data: { key: 'wechatCancel' }, on: { click: () => { cancel(); over = false; start(); } } }, '取消')));
  }

  function bind(): void {
    const mobile = input('bindMobile', '手机号', 'tel');
    const code = input('bindCode', '6 位验证码', 'numeric');
    const sender = codeSender(mobile, msg.say);
    const submit = h('button', { class: 'btn btn-primary signin-submit', data: { key: 'bind' } }, '绑定并登录');
    submit.addEventListener('click', async () => {
      if (!sessionId) return;
      const number = mainlandMobile(mobile.value);
      if (!number) { msg.say(BAD_MOBILE, true); return; }
      submit.disabled = true;
      try {
        const status = await invoke('wechat_bind_mobile', { sessionId, mobile: number, code: code.value });
        await react(status);
      } catch (err) {
        msg.say(errorText(err), true);
      }
      submit.disabled = false;
    });
    replace(area, h('div', { class: 'signin-muted', data: { key: 'bindPrompt' } }, '这个微信尚未绑定手机号，请绑定后完成登录。'),
      field('手机号', mobile), field('验证码', code, sender.button), submit);
  }

  async function react(status: WechatStatus): Promise<void> {
    if (!sessionId || over) return;
    if (status === 'AUTHORIZED') {
      stopPolling();
      msg.say('正在完成登录…');
      try {
        const id = sessionId;
        sessionId = null;
        done(await invoke('wechat_exchange', { sessionId: id, rememberMe: remember.checked() }));
      } catch (err) {
        msg.say(errorText(err), true);
        start();
      }
      return;
    }
    if (status === 'BIND_REQUIRED') {
      stopPolling();
      if (!area.querySelector('[data-key="bind"]')) bind();
      return;
    }
    const ended = WECHAT_ENDED[status];
    if (ended) {
      stopPolling();
      sessionId = null;
      msg.say(ended, true);
      start();
      return;
    }
    msg.say(status === 'PROCESSING' ? '已扫码，请在微信中确认' : '');
    timer = window.setTimeout(poll, t.pollMs);
  }

  async function poll(): Promise<void> {
    if (!sessionId || over) return;
    try {
      await react(await invoke('wechat_status', { sessionId }));
    } catch (err) {
      msg.say(errorText(err), true);
      timer = window.setTimeout(poll, t.pollMs);
    }
  }

  // Whether the service offers WeChat sign-in; a service that could not be asked is asked
  // again on the user's word, as it is often only a network that came back.
  function check(): void {
    replace(area, h('div', { class: 'signin-muted' }, '正在检查微信登录…'));
    invoke('wechat_available').then((a) => {
      if (over) return;
      if (a.enabled) {
        area.after(remember.el);
        start();
      }
      else replace(area, h('div', { class: 'signin-unavailable', data: { key: 'wechatUnavailable' } }, a.reason || '微信登录暂不可用'));
    }).catch((err) => {
      if (over) return;
      replace(area, h('div', { class: 'signin-unavailable', data: { key: 'wechatUnavailable' } }, errorText(err)),
        h('button', { class: 'btn', data: { key: 'wechatRetry' }, on: { click: () => check() } }, '重试'));
    });
  }

  pane.append(area, msg.el);
  check();
  return cancel;
}

const COMMUNITY_ENDED: Partial<Record<StatusResult['status'], string>> = {
  DENIED: '已在社区中拒绝登录', EXPIRED: '本次社区登录已过期，请重新发起', CONSUMED: '本次社区登录已使用，请重新发起',
};

function communityPane(pane: HTMLElement, done: (p: AccountProfile) => void, t: LoginTimings): () => void {
  let requestId: string | null = null;
  let timer: number | undefined;
  let over = false;
  const msg = message();
  const area = h('div', { class: 'signin-stage' });
  const remember = rememberBox();

  const cancel = () => {
    over = true;
    window.clearTimeout(timer);
    if (requestId) invoke('community_cancel', { requestId }).catch(() => {});
    requestId = null;
  };

  function start(): void {
    replace(area, h('div', { class: 'signin-muted' }, '在浏览器中登录 Quillmoth 社区并确认，桌面端即随之登录。'),
      h('button', { class: 'btn btn-primary signin-submit', data: { key: 'communityStart' }, on: { click: () => void create() } }, '通过社区登录'));
  }

  async function create(): Promise<void> {
    msg.say('');
    try {
      const handle = await invoke('community_create');
      requestId = handle.requestId;
      await invoke('community_open', { requestId });
      replace(area, h('div', { class: 'signin-muted', data: { key: 'communityWaiting' } }, '已在浏览器中打开社区，请在社区页面确认登录。'),
        h('div', { class: 'signin-actions' },
          h('button', { class: 'btn', data: { key: 'communityReopen' }, on: { click: () => {
            if (requestId) invoke('community_open', { requestId }).catch((err) => msg.say(errorText(err), true));
          } } }, '重新打开'),
          h('button', { class: 'btn', data: { key: 'communityCancel' }, on: { click: () => { cancel(); over = false; start(); } } }, '取消')));
      timer = window.setTimeout(poll, t.pollMs);
    } catch (err) {
      msg.say(errorText(err), true);
    }
  }

  async function poll(): Promise<void> {
    if (!requestId || over) return;
    try {
      const s = await invoke('community_status', { requestId });
      if (over) return;
      if (s.status === 'AUTHORIZED') {
        msg.say('正在完成登录…');
        try {
          done(await invoke('community_exchange', { requestId, rememberMe: remember.checked() }));
          requestId = null;
        } catch (err) {
          msg.say(errorText(err), true);
          requestId = null;
          start();
        }
        return;
      }
      const ended = COMMUNITY_ENDED[s.status];
      if (ended) {
        requestId = null;
        msg.say(ended, true);
        start();
        return;
      }
    } catch (err) {
      msg.say(errorText(err), true);
    }
    timer = window.setTimeout(poll, t.pollMs);
  }

  start();
  pane.append(area, remember.el, msg.el);
  return cancel;
}
