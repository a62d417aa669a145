// The account section of the settings window against a recorded bridge: signed in, signed
// out, sign-out with its confirmation and failure, and the account event.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, openView, setReply, shot, startBrowser, waitForCall } from './harness.mjs';
import { settingsReplies } from './fixtures.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const SIZE = { width: 960, height: 700 };
const ALICE = { userId: 'u-7f3a', mobile: '138****5678', nickname: 'Alice', avatarUrl: 'https://cdn.example.com/a.png' };

async function openAccount(replies) {
  const page = await openView(env, 'settings', settingsReplies(replies), SIZE);
  await page.locator('[data-section="account"]').click();
  return page;
}

const text = (page, key) => page.locator(`[data-key="${key}"]`).textContent();

describe('settings account section', () => {
  it('shows the signed-in profile with the masked number and nothing from outside', async () => {
    const page = await openAccount({ account_get_profile: { value: ALICE } });
    await page.waitForSelector('[data-key="nickname"]');
    assert.equal(await text(page, 'nickname'), 'Alice');
    assert.equal(await text(page, 'mobile'), '138****5678');
    assert.equal(await text(page, 'userId'), 'u-7f3a');
    // The avatar address is not loaded: the page loads only its own files.
    assert.equal(await page.locator('img[src^="http"]').count(), 0);
    await shot(page, 'settings-account-signed-in');
    // The community site opens for the signed-in account.
    await page.locator('[data-key="openCommunity"]').click();
    await waitForCall(page, 'community_open_site');

    // Outside text stays text; a number that is not masked is not shown.
    await emit(page, 'quillmoth-account-changed', { userId: 'u-2', mobile: '13812345678', nickname: '<img src=x onerror="window.__x=1">', avatarUrl: null });
    await page.waitForFunction(() => document.querySelector('[data-key="userId"]')?.textContent === 'u-2');
    assert.equal(await text(page, 'nickname'), '<img src=x onerror="window.__x=1">');
    assert.equal(await text(page, 'mobile'), '未绑定');
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('signs out after a confirmation, and keeps the account when it fails', async () => {
    const page = await openAccount({
      account_get_profile: { value: ALICE },
      account_logout: [{ error: '无法锁定本机登录状态' }, { value: null }],
    });
    await page.waitForSelector('[data-key="logout"]');
    await page.locator('[data-key="logout"]').click();
    await page.locator('[data-key="cancelLogout"]').click();
    assert.equal((await calls(page, 'account_logout')).length, 0);

    await page.locator('[data-key="logout"]').click();
    await page.locator('[data-key="confirmLogout"]').click();
    await waitForCall(page, 'account_logout');
    await page.waitForSelector('.toast-error');
    assert.match(await page.locator('.toast-error').textContent(), /无法锁定本机登录状态/);
    assert.equal(await text(page, 'nickname'), 'Alice');

    await page.locator('[data-key="logout"]').click();
    await page.locator('[data-key="confirmLogout"]').click();
    await waitForCall(page, 'account_logout', 2);
    await page.waitForSelector('[data-key="signedOut"]');
    assert.deepEqual((await calls(page, 'account_logout')).at(-1).args, {});
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('shows the signed-out state, opens the login window, and follows the account event', async () => {
    const page = await openAccount({ account_get_profile: { value: null }, open_login: { error: '此功能暂不可用' } });
    await page.waitForSelector('[data-key="signedOut"]');
    await shot(page, 'settings-account-signed-out');
    await page.locator('[data-key="login"]').click();
    await waitForCall(page, 'open_login');
    await page.waitForSelector('.toast-error');

    await emit(page, 'quillmoth-account-changed', ALICE);
    await page.waitForSelector('[data-key="nickname"]');
    assert.equal(await text(page, 'mobile'), '138****5678');
    await emit(page, 'quillmoth-account-changed', null);
    await page.waitForSelector('[data-key="signedOut"]');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('shows a failed read with a retry', async () => {
    const page = await openAccount({
      account_get_profile: [{ error: '账号服务连接超时，请稍后重试' }, { error: '账号服务连接超时，请稍后重试' }, { value: ALICE }],
    });
    await page.waitForSelector('[data-key="accountError"]');
    assert.equal(await text(page, 'accountError'), '账号服务连接超时，请稍后重试');
    await setReply(page, 'account_get_profile', { value: ALICE });
    await page.locator('[data-key="retry"]').click();
    await page.waitForSelector('[data-key="nickname"]');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});
