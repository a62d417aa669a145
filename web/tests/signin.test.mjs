// The login window (SMS with its countdown and masked number, WeChat with availability and
// the bind-mobile step, community sign-in) and the account confirmation window (its three
// kinds and the answer) against a recorded bridge; outside texts stay text.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, openView, shot, startBrowser, waitForCall } from './harness.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const LOGIN = { width: 680, height: 440 };
const CONFIRM = { width: 480, height: 480 };
const ALICE = { userId: 'u-alice', mobile: '138****5678', nickname: 'Alice', avatarUrl: null };
const BOB = { userId: 'u-bob', mobile: '139****4321', nickname: '<img src=x onerror="window.__x=1">', avatarUrl: null };
const text = (page, key) => page.locator(`[data-key="${key}"]`).first().textContent();

describe('login window', () => {
  it('sends the code only to a mainland mobile number, counts down and shows the number masked', async () => {
    const page = await openView(env, 'login', {
      account_send_sms: { value: null },
      account_login_mobile: [{ error: '验证码错误' }, { value: ALICE }],
    }, LOGIN);
    for (const bad of ['1381234', '23812345678', '12812345678', '138123456789', '1381234567a']) {
      await page.fill('[data-key="mobile"]', bad);
      await page.locator('[data-key="sendCode"]').click();
      assert.equal(await text(page, 'message'), '请输入正确的 11 位手机号', bad);
    }
    await page.fill('[data-key="code"]', '246810');
    await page.locator('[data-key="login"]').click();
    assert.equal(await text(page, 'message'), '请输入正确的 11 位手机号');
    assert.equal((await calls(page, 'account_send_sms')).length + (await calls(page, 'account_login_mobile')).length, 0);

    // Blanks, dashes and "+86" are dropped: the service gets the 11 digits that were checked.
    await page.fill('[data-key="mobile"]', ' +86 138-1234-5678');
    await page.locator('[data-key="sendCode"]').click();
    await page.waitForFunction(() => document.querySelector('[data-key="sendCode"]').textContent.includes('秒后重发'));
    assert.deepEqual((await calls(page, 'account_send_sms'))[0].args, { mobile: '13812345678' });
    assert.equal(await text(page, 'message'), '验证码已发送至 138****5678');
    assert.equal(await page.locator('[data-key="sendCode"]').isDisabled(), true);
    await shot(page, 'login-sms-sent');
    await page.locator('[data-key="login"]').click();
    await page.waitForFunction(() => document.querySelector('[data-key="message"]').textContent === '验证码错误');
    await page.locator('[data-key="remember"]').uncheck();
    await page.locator('[data-key="login"]').click();
    await page.waitForSelector('[data-key="done"]');
    const login = await calls(page, 'account_login_mobile');
    assert.deepEqual(login[1].args, { mobile: '13812345678', code: '246810', rememberMe: false });
    await waitForCall(page, 'plugin:window|close');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('signs in by WeChat through the bind-mobile step and cancels a session it leaves', async () => {
    const session = { sessionId: 'wx-1', authorizeUrl: 'https://open.weixin.qq.com/connect/qrconnect?appid=a', expiresIn: 300 };
    const page = await openView(env, 'login', {
      wechat_available: { value: { enabled: true } },
      wechat_create: { value: session },
      wechat_status: [{ value: 'PENDING' }, { value: 'BIND_REQUIRED' }],
      wechat_bind_mobile: { value: 'AUTHORIZED' },
      wechat_exchange: { value: BOB },
    }, LOGIN);
    await page.locator('[data-tab="wechat"]').click();
    await page.locator('[data-key="wechatStart"]').click();
    await page.waitForSelector('[data-key="wechatWaiting"]');
    assert.deepEqual((await calls(page, 'wechat_open'))[0].args, { sessionId: 'wx-1' });
    await shot(page, 'login-wechat-waiting');
    await page.waitForSelector('[data-key="bindPrompt"]', { timeout: 8000 });
    await page.fill('[data-key="bindMobile"]', '13987654321');
    await page.fill('[data-key="bindCode"]', '246810');
    await shot(page, 'login-wechat-bind');
    await page.locator('[data-key="bind"]').click();
    await page.waitForSelector('[data-key="done"]');
    assert.deepEqual((await calls(page, 'wechat_bind_mobile'))[0].args, { sessionId: 'wx-1', mobile: '13987654321', code: '246810' });
    assert.deepEqual((await calls(page, 'wechat_exchange'))[0].args, { sessionId: 'wx-1', rememberMe: true });
    assert.equal(await page.locator('.signin-done-name').textContent(), BOB.nickname);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.equal((await calls(page, 'wechat_cancel')).length, 0);
    await page.closeAll();

    // Switching tabs while a scan waits withdraws it.
    const again = await openView(env, 'login', {
      wechat_available: { value: { enabled: true } }, wechat_create: { value: session }, wechat_status: { value: 'PENDING' },
    }, LOGIN);
    await again.locator('[data-tab="wechat"]').click();
    await again.locator('[data-key="wechatStart"]').click();
    await again.waitForSelector('[data-key="wechatWaiting"]');
    await again.locator('[data-tab="sms"]').click();
    assert.deepEqual((await waitForCall(again, 'wechat_cancel'))[0].args, { sessionId: 'wx-1' });
    await again.closeAll();
  });

  it('shows why WeChat sign-in is not offered, as text', async () => {
    const page = await openView(env, 'login', { wechat_available: { value: { enabled: false, reason: '<b>维护中</b>' } } }, LOGIN);
    await page.locator('[data-tab="wechat"]').click();
    await page.waitForSelector('[data-key="wechatUnavailable"]');
    assert.equal(await text(page, 'wechatUnavailable'), '<b>维护中</b>');
    assert.equal(await page.locator('.signin-pane b').count(), 0);
    await page.closeAll();
  });

  it('asks again whether WeChat sign-in is offered when the service could not be reached', async () => {
    const page = await openView(env, 'login', {
      wechat_available: [{ error: '无法连接账号服务' }, { value: { enabled: true } }],
    }, LOGIN);
    await page.locator('[data-tab="wechat"]').click();
    await page.waitForSelector('[data-key="wechatRetry"]');
    assert.equal(await text(page, 'wechatUnavailable'), '无法连接账号服务');
    await page.locator('[data-key="wechatRetry"]').click();
    await page.waitForSelector('[data-key="wechatStart"]');
    assert.equal((await calls(page, 'wechat_available')).length, 2);
    assert.equal(await page.locator('[data-key="remember"]').count(), 1);
    await page.closeAll();
  });

  it('signs in through the community site once the request reads AUTHORIZED', async () => {
    const page = await openView(env, 'login', {
      community_create: { value: { requestId: 'handoff-desktop-1-abcdef', expiresIn: 300 } },
      community_status: [{ value: { status: 'PENDING', target: 'desktop', expiresIn: 290, user: null } },
        { value: { status: 'AUTHORIZED', target: 'desktop', expiresIn: 280, user: ALICE } }],
      community_exchange: { value: ALICE },
    }, LOGIN);
    await page.locator('[data-tab="community"]').click();
    await page.locator('[data-key="communityStart"]').click();
    await page.waitForSelector('[data-key="communityWaiting"]');
    await shot(page, 'login-community-waiting');
    assert.deepEqual((await calls(page, 'community_open'))[0].args, { requestId: 'handoff-desktop-1-abcdef' });
    await page.waitForSelector('[data-key="done"]', { timeout: 10000 });
    assert.deepEqual((await calls(page, 'community_exchange'))[0].args, { requestId: 'handoff-desktop-1-abcdef', rememberMe: true });
    assert.equal((await calls(page, 'community_cancel')).length, 0);
    await shot(page, 'login-done');
    await page.closeAll();
  });
});

describe('account confirmation window', () => {
  const soon = () => Date.now() + 180000;

  it('shows the site and the account a site request is about, and sends the answer', async () => {
    const page = await openView(env, 'account-confirm', {
      account_confirmation_get: { value: { id: 'c-1', kind: 'authorize-web', account: BOB, communityHost: 'evil<i>.example', expiresAt: soon() } },
    }, CONFIRM);
    await page.waitForSelector('[data-key="approve"]');
    assert.equal(await text(page, 'host'), 'evil<i>.example');
    assert.equal(await page.locator('.confirm-account-name').textContent(), BOB.nickname);
    assert.equal(await page.locator('.confirm-body i, .confirm-body img').count(), 0);
    assert.match(await text(page, 'countdown'), /剩余时间 [23]:\d\d/);
    await shot(page, 'confirm-authorize-web-browser');
    await page.locator('[data-key="deny"]').click();
    assert.deepEqual((await waitForCall(page, 'account_confirmation_respond'))[0].args, { id: 'c-1', approved: false });
    await page.closeAll();
  });

  it('shows both accounts of a switch and answers no from its close button', async () => {
    const page = await openView(env, 'account-confirm', {
      account_confirmation_get: { value: { id: 'c-2', kind: 'switch-desktop', account: BOB, currentAccount: ALICE, expiresAt: soon() } },
    }, CONFIRM);
    await page.waitForSelector('[data-key="currentAccount"]');
    assert.match(await text(page, 'currentAccount'), /Alice/);
    assert.match(await text(page, 'currentAccount'), /138\*\*\*\*5678/);
    await page.locator('[data-key="close"]').click();
    assert.deepEqual((await waitForCall(page, 'account_confirmation_respond'))[0].args, { id: 'c-2', approved: false });
    await page.closeAll();
  });

  it('waits for a request that is not there yet, shows a notice and says when it ended', async () => {
    const page = await openView(env, 'account-confirm', {
      account_confirmation_get: [{ value: null }, { value: { id: 'c-3', kind: 'notice', message: '本次社区授权请求无效', expiresAt: soon() } }],
      account_confirmation_respond: { error: '本次账号确认已结束' },
    }, CONFIRM);
    await page.waitForSelector('[data-key="message"]');
    assert.equal(await text(page, 'message'), '本次社区授权请求无效');
    await page.locator('[data-key="ok"]').click();
    await page.waitForSelector('[data-key="ended"]');
    assert.equal(await text(page, 'ended'), '本次账号确认已结束');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});
