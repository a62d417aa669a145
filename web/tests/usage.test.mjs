// The usage view of the settings window against a recorded bridge: the priced rows and the
// pricing status in the back end's shapes, the five collection states, an empty month, a
// month under a catalogue error and the live events (the share image is in
// usageShare.test.mjs).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, openView, shot, startBrowser, waitForCall } from './harness.mjs';
import {
  currentMonth, monthBefore, monthRows, pricedRow, PRICING, PRICING_ERROR, settingsReplies, STATUSES,
} from './fixtures.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const SIZE = { width: 960, height: 700 };
const int = (n) => Math.round(n).toLocaleString('en-US');
const usd = (n) => `$${n.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
const cny = (n) => `¥${n.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })}`;
const COLS = ['input', 'cached', 'output', 'reasoning', 'total', 'usd', 'cny'];

// The figures a reader adds up by hand from the rows.
function sums(rows) {
  const t = { input: 0, cached: 0, output: 0, reasoning: 0, total: 0, usd: 0, cny: 0 };
  for (const r of rows) {
    t.input += r.inputTokens; t.cached += r.cachedInputTokens; t.output += r.outputTokens;
    t.reasoning += r.reasoningTokens; t.total += r.totalTokens; t.usd += r.cost?.usd ?? 0; t.cny += r.cost?.cny ?? 0;
  }
  return [int(t.input), int(t.cached), int(t.output), int(t.reasoning), int(t.total), usd(t.usd), cny(t.cny)];
}

async function tableRow(page, table, key) {
  const row = page.locator(`[data-table="${table}"] tr[data-key="${key}"]`);
  return Promise.all(COLS.map((c) => row.locator(`[data-col="${c}"]`).textContent()));
}

async function openUsage(replies) {
  const page = await openView(env, 'settings', settingsReplies(replies), SIZE);
  await page.locator('[data-section="usage"]').click();
  return page;
}

describe('usage view', () => {
  it('shows the current month with totals that add up to the rows, per day, source and model', async () => {
    const month = currentMonth();
    const rows = monthRows(month);
    const page = await openUsage({
      priced_usage_months: { value: { rows, pricing: PRICING } },
      usage_collection_status: { value: STATUSES },
    });
    await page.waitForSelector('[data-table="days"]');
    assert.deepEqual((await waitForCall(page, 'priced_usage_months')).at(-1).args, { months: [month] });

    const total = sums(rows);
    assert.equal(await page.locator('[data-key="totalTokens"]').textContent(), total[4]);
    assert.equal(await page.locator('[data-key="inputTokens"]').textContent(), total[0]);
    assert.equal(await page.locator('[data-key="cachedInputTokens"]').textContent(), total[1]);
    assert.equal(await page.locator('[data-key="outputTokens"]').textContent(), total[2]);
    assert.equal(await page.locator('[data-key="reasoningTokens"]').textContent(), total[3]);
    assert.equal(await page.locator('[data-key="usd"]').textContent(), total[5]);
    assert.equal(await page.locator('[data-key="cny"]').textContent(), total[6]);

    // Per day: only the days with usage, each the sum of its rows; the foot is the whole.
    const days = [...new Set(rows.map((r) => r.date))];
    assert.deepEqual(await page.locator('[data-table="days"] tbody tr').evaluateAll((trs) => trs.map((t) => t.dataset.key)), days);
    for (const d of days) assert.deepEqual(await tableRow(page, 'days', d), sums(rows.filter((r) => r.date === d)), d);
    for (const table of ['days', 'sources', 'models']) assert.deepEqual(await tableRow(page, table, 'total'), total, table);
    for (const s of ['codex', 'grok-cli']) assert.deepEqual(await tableRow(page, 'sources', s), sums(rows.filter((r) => r.source === s)), s);
    assert.deepEqual(await tableRow(page, 'models', 'grok-4'), sums(rows.filter((r) => r.model === 'grok-4')));
    assert.match(await page.locator('[data-table="models"] tr[data-key="∅"]').textContent(), /未知模型/);

    // Priced share and the tokens priced at the current reference rate.
    const priced = rows.reduce((a, r) => a + r.cost.pricedTokens, 0);
    const all = rows.reduce((a, r) => a + r.totalTokens, 0);
    assert.equal(await page.locator('[data-key="pricedShare"]').textContent(), `${((priced / all) * 100).toFixed(1)}%`);
    assert.match(await page.locator('[data-key="referenceTokens"]').textContent(), new RegExp(int(250500)));

    // One bar slot per day of the month, today marked.
    const [y, m] = month.split('-').map(Number);
    assert.equal(await page.locator('.usage-chart .chart-bar').count(), new Date(y, m, 0).getDate());
    assert.equal(await page.locator('.usage-chart .chart-bar.is-current').count(), 1);
    // The axis text keeps its size when the window grows.
    const tickHeight = () => page.locator('.usage-chart .chart-tick').first().evaluate((t) => t.getBoundingClientRect().height);
    const usual = await tickHeight();
    await page.setViewportSize({ width: 1900, height: 700 });
    await page.waitForFunction(() => document.querySelector('.usage-chart').style.getPropertyValue('--chart-text-scale') !== '');
    await page.waitForFunction((h) => {
      const now = document.querySelector('.usage-chart .chart-tick').getBoundingClientRect().height;
      return Math.abs(now - h) < 1.5;
    }, usual);
    await page.setViewportSize(SIZE);

    // Pricing status and the five collection states with their messages.
    assert.equal(await page.locator('[data-key="version"]').textContent(), '12');
    assert.match(await page.locator('[data-key="usdCny"]').textContent(), /7\.18（2026-06-02）/);
    assert.equal(await page.locator('[data-key="stale"]').textContent(), '最新');
    const states = await page.locator('.status-item').evaluateAll((els) => els.map((e) => [e.dataset.source, e.dataset.state, e.querySelector('.status-message').textContent]));
    assert.deepEqual(states, STATUSES.map((s) => [s.source, s.state, s.message]));
    await shot(page, 'usage-month');
    await page.locator('.usage-meta').scrollIntoViewIfNeeded();
    await shot(page, 'usage-status');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('sums a month of many rows and models exactly: the largest 29 models in order, the rest in one row', async () => {
    const month = currentMonth();
    const sources = ['codex', 'grok-cli', 'marvis', 'cursor', 'gemini-cli', 'zcode'];
    const rows = [];
    for (let n = 0; n < 6000; n++) {
      const day = `${month}-${String((n % 28) + 1).padStart(2, '0')}`;
      const model = n % 50 === 7 ? null : `m-${String(n % 700).padStart(3, '0')}`;
      rows.push(pricedRow(day, sources[Math.floor(n / 28) % 6], model, 1000 + (n * 37) % 9000, (n * 13) % 900, 100 + (n * 7) % 600, n % 90, ((n * 31) % 997) * 0.0131));
    }
    // Two models with the same total (ordered by name), one used from two sources.
    rows.push(pricedRow(`${month}-03`, 'codex', 'tie-b', 900000, 0, 100000, 0, 1.5));
    rows.push(pricedRow(`${month}-04`, 'grok-cli', 'tie-a', 900000, 0, 100000, 0, 1.5));
    rows.push(pricedRow(`${month}-05`, 'codex', 'both', 700000, 0, 0, 0, 0.7), pricedRow(`${month}-06`, 'marvis', 'both', 600000, 0, 0, 0, 0.6));
    const page = await openUsage({ priced_usage_months: { value: { rows, pricing: PRICING } } });
    await page.waitForSelector('[data-table="models"]');
    const read = (table) => page.locator(`[data-table="${table}"] tr[data-key]`).evaluateAll((trs, cols) => trs.map((t) => [
      t.dataset.key, t.querySelector('th').textContent, cols.map((c) => t.querySelector(`[data-col="${c}"]`).textContent)]), COLS);

    const total = sums(rows);
    assert.equal(await page.locator('[data-key="totalTokens"]').textContent(), total[4]);
    assert.equal(await page.locator('[data-key="usd"]').textContent(), total[5]);
    const days = await read('days');
    assert.equal(days.length, 29);
    for (const [key, , cells] of days) assert.deepEqual(cells, key === 'total' ? total : sums(rows.filter((r) => r.date === key)), key);
    const bySource = await read('sources');
    assert.deepEqual(bySource.map(([key]) => key).sort(), [...sources, 'total'].sort());
    for (const [key, , cells] of bySource) assert.deepEqual(cells, key === 'total' ? total : sums(rows.filter((r) => r.source === key)), key);

    const groups = new Map();
    for (const r of rows) {
      const key = r.model ?? '∅';
      groups.set(key, (groups.get(key) ?? 0) + r.totalTokens);
    }
    const order = [...groups].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).map(([key]) => key);
    assert.ok(order.indexOf('tie-a') + 1 === order.indexOf('tie-b') && order.indexOf('tie-b') < 29);
    const shown = order.slice(0, 29);
    const models = await read('models');
    assert.deepEqual(models.map(([key]) => key), [...shown, 'other', 'total']);
    for (const [key, label, cells] of models.slice(0, 29)) assert.deepEqual(cells, sums(rows.filter((r) => (r.model ?? '∅') === key)), key);
    assert.match(models.find(([key]) => key === 'both')[1], /^bothCodex、Marvis$/);
    const [, restLabel, restCells] = models[29];
    assert.equal(restLabel, `其他 ${order.length - 29} 个模型`);
    assert.deepEqual(restCells, sums(rows.filter((r) => !shown.includes(r.model ?? '∅'))));
    assert.deepEqual(models[30][2], total);

    // The day chart: each bar names its day's tokens; six sources put the sixth in "other".
    const bars = await page.locator('.usage-chart .chart-bar').evaluateAll((gs) => gs.map((g) => [
      g.dataset.period, g.querySelector('title').textContent, [...g.querySelectorAll('rect[fill]')].map((r) => r.getAttribute('fill'))]));
    for (const [day, title, fills] of bars) {
      const dayRows = rows.filter((r) => r.date === day);
      assert.ok(title.endsWith(` · ${int(dayRows.reduce((a, r) => a + r.totalTokens, 0))} tokens`), `${day}: ${title}`);
      if (dayRows.length) assert.equal(fills.filter((f) => f === '#7d7b76').length, 1, day);
    }
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('picks another month, or the last 12 months in one call, and opens a month from its bar', async () => {
    const month = currentMonth();
    const earlier = monthBefore(month, 2);
    const year = Array.from({ length: 12 }, (_, i) => monthBefore(month, 11 - i));
    const yearRows = [...monthRows(earlier), ...monthRows(month)];
    const page = await openUsage({
      priced_usage_months: [
        { value: { rows: monthRows(month), pricing: PRICING } },
        { value: { rows: monthRows(earlier), pricing: PRICING } },
        { value: { rows: yearRows, pricing: PRICING } },
        { value: { rows: monthRows(earlier), pricing: PRICING } },
      ],
    });
    await page.waitForSelector('[data-table="days"]');
    await page.locator('[data-key="month"]').selectOption(earlier);
    assert.deepEqual((await waitForCall(page, 'priced_usage_months', 2)).at(-1).args, { months: [earlier] });
    await page.waitForFunction((d) => document.querySelector(`[data-table="days"] tr[data-key="${d}-01"]`), earlier);

    await page.locator('[data-key="month"]').selectOption('last-12');
    assert.deepEqual((await waitForCall(page, 'priced_usage_months', 3)).at(-1).args, { months: year });
    await page.waitForSelector('[data-table="months"]');
    assert.deepEqual(await page.locator('[data-table="months"] tbody tr').evaluateAll((trs) => trs.map((t) => t.dataset.key)), year);
    for (const mo of [earlier, month]) assert.deepEqual(await tableRow(page, 'months', mo), sums(monthRows(mo)), mo);
    assert.deepEqual(await tableRow(page, 'months', year[0]), sums([]));
    assert.deepEqual(await tableRow(page, 'months', 'total'), sums(yearRows));
    await shot(page, 'usage-year');

    await page.locator(`.chart-bar[data-period="${earlier}"]`).click();
    assert.deepEqual((await waitForCall(page, 'priced_usage_months', 4)).at(-1).args, { months: [earlier] });
    await page.waitForSelector('[data-table="days"]');
    assert.equal(await page.locator('[data-key="month"]').inputValue(), earlier);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('shows an empty month as empty, and a month under a catalogue error with zero cost', async () => {
    let page = await openUsage({ priced_usage_months: { value: { rows: [], pricing: PRICING } } });
    await page.waitForSelector('[data-key="empty"]');
    assert.equal(await page.locator('[data-key="totalTokens"]').textContent(), '0');
    assert.equal(await page.locator('[data-key="usd"]').textContent(), '$0.00');
    assert.equal(await page.locator('[data-key="share"]').isDisabled(), true);
    await shot(page, 'usage-empty');
    await page.closeAll();

    const month = currentMonth();
    const unpriced = monthRows(month).map((r) => ({ ...r, cost: { usd: 0, cny: 0, pricedTokens: 0, currentReferenceTokens: 0 } }));
    page = await openUsage({
      priced_usage_months: { value: { rows: unpriced, pricing: PRICING_ERROR } },
      refresh_pricing: [{ error: '价格数据尚未就绪，请稍后重试' }, { value: PRICING }],
    });
    await page.waitForSelector('[data-key="noCatalog"]');
    assert.equal(await page.locator('[data-key="pricingError"]').textContent(), PRICING_ERROR.error);
    assert.equal(await page.locator('[data-key="stale"]').textContent(), '待更新');
    assert.equal(await page.locator('[data-key="usd"]').textContent(), '$0.00');
    assert.equal(await page.locator('[data-key="pricedShare"]').textContent(), '0%');
    assert.deepEqual(await tableRow(page, 'days', 'total'), sums(unpriced));
    await shot(page, 'usage-catalogue-error');

    // A refused refresh says why; a good one shows the new status without a reload.
    await page.locator('[data-key="refreshPricing"]').click();
    await page.waitForSelector('[data-key="refreshError"]');
    assert.equal(await page.locator('[data-key="refreshError"]').textContent(), '价格数据尚未就绪，请稍后重试');
    await page.locator('[data-key="refreshPricing"]').click();
    await page.waitForFunction(() => document.querySelector('[data-key="version"]')?.textContent === '12');
    assert.equal(await page.locator('[data-key="pricingError"]').count(), 0);
    assert.equal((await calls(page, 'priced_usage_months')).length, 1);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('reads again on "usage-updated", "pricing-updated" and "usage-status-updated", and keeps no timer at rest', async () => {
    const month = currentMonth();
    const first = monthRows(month);
    const more = [...first, pricedRow(`${month}-04`, 'codex', 'gpt-5-codex', 5000, 0, 1000, 0, 0.0125)];
    const page = await openUsage({
      priced_usage_months: [{ value: { rows: first, pricing: PRICING } }, { value: { rows: more, pricing: PRICING } }, { value: { rows: more, pricing: { ...PRICING, version: 13 } } }],
      usage_collection_status: [{ value: STATUSES }, { value: STATUSES.map((s) => (s.source === 'grok-cli' ? { ...s, state: 'watching', message: '本地日志采集正常，15 秒定时补查' } : s)) }],
    });
    await page.waitForSelector('[data-table="days"]');
    await page.waitForSelector('.status-item');
    assert.deepEqual(await page.evaluate(() => window.__QM_TIMERS__()), []);

    await emit(page, 'usage-updated', null);
    await page.waitForFunction((d) => document.querySelector(`[data-table="days"] tr[data-key="${d}"]`), `${month}-04`);
    assert.deepEqual(await tableRow(page, 'days', 'total'), sums(more));
    await emit(page, 'pricing-updated', null);
    await page.waitForFunction(() => document.querySelector('[data-key="version"]')?.textContent === '13');
    await emit(page, 'usage-status-updated', null);
    await page.waitForFunction(() => document.querySelector('.status-item[data-source="grok-cli"]')?.dataset.state === 'watching');
    assert.deepEqual(await page.evaluate(() => window.__QM_TIMERS__()), []);

    // Away from the section nothing is read; coming back reads what changed meanwhile.
    await page.locator('[data-section="general"]').click();
    await emit(page, 'usage-updated', null);
    await page.waitForTimeout(100);
    assert.equal((await calls(page, 'priced_usage_months')).length, 3);
    await page.locator('[data-section="usage"]').click();
    await waitForCall(page, 'priced_usage_months', 4);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('renders model names and messages as text, and a failed read as its message', async () => {
    const month = currentMonth();
    const evil = '<img src=x onerror="window.__pwned=1">';
    const page = await openUsage({
      priced_usage_months: [{ error: '月份格式必须是 YYYY-MM' }, { value: { rows: [pricedRow(`${month}-05`, 'codex', evil, 100, 0, 10, 0, 0.01)], pricing: { ...PRICING, error: evil } } }],
      usage_collection_status: { value: STATUSES.map((s) => ({ ...s, message: evil })) },
    });
    await page.waitForSelector('[data-key="loadError"]');
    assert.equal(await page.locator('[data-key="loadError"]').textContent(), '月份格式必须是 YYYY-MM');
    await emit(page, 'usage-updated', null);
    await page.waitForSelector('[data-table="models"]');
    assert.match(await page.locator('[data-table="models"] tbody th').first().textContent(), /<img src=x/);
    assert.equal(await page.locator('[data-key="pricingError"]').textContent(), evil);
    assert.equal(await page.locator('.usage img').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.closeAll();
  });

  it('opens at the section another window asks for', async () => {
    const page = await openView(env, 'settings', settingsReplies({ priced_usage_months: { value: { rows: [], pricing: PRICING } } }), SIZE);
    // The page asks for a request that was sent while it loaded.
    await page.waitForFunction(() => window.__QM_CALLS__.some((c) => c.name === 'emit' && c.args.event === 'settings-window-ready'));
    await emit(page, 'settings-open-section', 'usage');
    await page.waitForSelector('[data-section="usage"].active');
    await waitForCall(page, 'priced_usage_months');
    assert.ok((await calls(page, 'emit')).some((c) => c.args.event === 'settings-section-shown' && c.args.payload === 'usage'));
    await emit(page, 'settings-open-section', 'no-such-section');
    assert.equal(await page.locator('[data-section="usage"].active').count(), 1);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});
