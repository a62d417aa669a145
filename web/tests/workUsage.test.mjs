// The monthly Codex work usage view against a recorded bridge.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, openView, shot, startBrowser, waitForCall } from './harness.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const SIZE = { width: 720, height: 360 };
const ready = {
  state: 'ready', message: '官方额度用量 · 未提供 Token', units: 'credits',
  days: [{ date: '2025-06-02', value: 3.5 }, { date: '2025-06-10', value: 7 }], syncedAt: '2025-06-20T12:00:00.000Z',
};

describe('work usage view', () => {
  it('shows the month as bars and asks again for a picked month or a refresh', async () => {
    const page = await openView(env, 'work-usage', { codex_work_usage_month: { value: ready } }, SIZE);
    const first = await waitForCall(page, 'codex_work_usage_month');
    assert.equal(first[0].args.refresh, false);
    assert.match(first[0].args.month, /^\d{4}-\d{2}$/);
    await page.waitForSelector('.wu-bar[data-value="7"]');
    assert.equal(await page.locator('.wu-status').textContent(), '官方额度用量 · 未提供 Token');
    assert.equal(await page.locator('.wu-total').textContent(), '10.50 credits');

    // Months read like the rest of the app: "2026 年 12 月".
    const months = await page.locator('.wu-month option').evaluateAll((os) => os.map((o) => [o.value, o.textContent]));
    assert.deepEqual(months[0], [first[0].args.month, `${first[0].args.month.slice(0, 4)} 年 ${Number(first[0].args.month.slice(5))} 月`]);
    const june = months.find(([value]) => value.endsWith('-06'))[0];
    await page.locator('.wu-month').selectOption(june);
    const picked = await waitForCall(page, 'codex_work_usage_month', 2);
    assert.deepEqual(picked[1].args, { month: june, refresh: false });
    await page.waitForFunction(() => document.querySelectorAll('.wu-col').length === 30);
    const tall = await page.locator('.wu-col[data-day="10"] .wu-bar').evaluate((e) => e.style.height);
    assert.equal(tall, '100%');
    await shot(page, 'work-usage-ready');

    await page.locator('.wu-refresh').click();
    await page.waitForFunction(() => window.__QM_CALLS__.some((c) => c.name === 'codex_work_usage_month' && c.args.refresh === true));
    const refreshed = await calls(page, 'codex_work_usage_month');
    assert.deepEqual(refreshed.at(-1).args, { month: june, refresh: true });
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it('shows each state with its message', async () => {
    const cases = [
      { reply: { value: { state: 'auth-required', message: '请先在 Codex 中使用 ChatGPT 账号登录', units: null, days: [], syncedAt: null } }, bars: 0 },
      { reply: { value: { state: 'disabled', message: 'Codex 采集已关闭', units: null, days: [], syncedAt: null } }, bars: 0 },
      { reply: { value: { ...ready, state: 'cached', message: 'Work 用量请求过于频繁，请稍后重试' } }, bars: 2 },
      { reply: { value: { state: 'error', message: 'Work 用量响应无法解析', units: null, days: [], syncedAt: null } }, bars: 0 },
      { reply: { error: '无效的用量月份' }, bars: 0, state: 'error' },
    ];
    for (const c of cases) {
      const page = await openView(env, 'work-usage', { codex_work_usage_month: c.reply }, SIZE);
      const expected = c.reply.error ?? c.reply.value.message;
      await page.waitForFunction((t) => document.querySelector('.wu-status')?.textContent === t, expected);
      assert.equal(await page.locator('.wu-status').getAttribute('data-state'), c.state ?? c.reply.value.state);
      assert.equal(await page.locator('.wu-bar[data-value]').count(), c.bars);
      if (c.reply.value?.state === 'cached') await shot(page, 'work-usage-cached');
      assert.deepEqual(page.problems, []);
      await page.close();
    }
  });
});
