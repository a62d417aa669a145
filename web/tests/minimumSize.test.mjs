// The settings window at its smallest size (820×620) with the back end's own texts: the
// provider description keeps the card's width instead of a narrow column beside the agent
// switch, a path breaks between its files and not inside a name, every card heading is
// Chinese, and each collection state keeps its badge beside its name with the icon at its
// top.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { openView, shot, startBrowser } from './harness.mjs';
import { currentMonth, monthRows, PRICING, settingsReplies, STATUSES } from './fixtures.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const SMALLEST = { width: 820, height: 620 };

const cap = (id, name, over) => ({
  id, name, adapterSource: id, provider: false, mcp: false, prompts: false, skills: true, providerConfigPath: null,
  providerHint: null, mcpConfigPath: null, promptConfigPath: null, skillsDirPath: null, detected: true, ...over,
});
// The agents as the back end lists them (workbench/managed_apps.cpp).
const CAPS = [
  cap('codex', 'Codex', {
    provider: true, mcp: true, prompts: true, providerConfigPath: '~/.codex/config.toml',
    providerHint: '原子更新 model_provider / model / model_providers；自动写入 requires_openai_auth = false 并清理旧的 Quillmoth 块，保护 auth.json 官方登录与 hooks.json。',
  }),
  cap('claude-code', 'Claude Code', { adapterSource: null, provider: true, mcp: true, prompts: true, providerConfigPath: '~/.claude/settings.json' }),
  cap('gemini-cli', 'Gemini CLI', { provider: true, mcp: true, prompts: true, providerConfigPath: '~/.gemini/.env + ~/.gemini/settings.json' }),
  cap('cursor', 'Cursor', { mcp: true }),
  cap('grok-cli', 'Grok CLI', {}),
  cap('antigravity', 'Antigravity', {}),
];

// How many line boxes the text `part` of `selector`'s text takes.
const linesOf = (page, selector, part) => page.locator(selector).evaluate((el, p) => {
  const node = [...el.childNodes].find((n) => n.nodeType === Node.TEXT_NODE && n.data.includes(p));
  const range = document.createRange();
  range.setStart(node, node.data.indexOf(p));
  range.setEnd(node, node.data.indexOf(p) + p.length);
  return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
}, part);

describe('settings at its smallest size', () => {
  it('gives the workbench texts their width and Chinese headings', async () => {
    const page = await openView(env, 'settings', settingsReplies({
      list_tool_capabilities: { value: CAPS }, list_all_providers: { value: [] }, list_config_backups: { value: [] },
      list_managed_skills: { value: [] },
    }), SMALLEST);
    await page.locator('[data-section="workbench"]').click();
    await page.locator('[data-key="providerApp"]').waitFor();

    const hint = await page.locator('.row', { has: page.locator('[data-key="providerApp"]') }).locator('.row-desc').boundingBox();
    const card = await page.locator('.settings-card', { has: page.locator('[data-key="providerApp"]') }).boundingBox();
    assert.ok(hint.width > card.width * 0.8, `the description is ${hint.width} px wide in a ${card.width} px card`);

    const path = '[data-app="gemini-cli"] .mono-soft';
    assert.equal(await linesOf(page, path, '~/.gemini/settings.json'), 1, 'a file name broken across lines');
    assert.equal(await linesOf(page, path, '~/.gemini/.env'), 1);

    const headings = await page.locator('.settings-card h2').allTextContents();
    assert.ok(headings.includes('技能'), headings.join(' | '));
    assert.deepEqual(headings.filter((t) => /^[A-Za-z ]+$/.test(t)), [], 'a heading left in English');
    await shot(page, 'settings-smallest-workbench');
  });

  it('keeps each collection state beside its name', async () => {
    const page = await openView(env, 'settings', settingsReplies({
      priced_usage_months: { value: { rows: monthRows(currentMonth()), pricing: PRICING } },
      usage_collection_status: { value: STATUSES.map((s) => (s.source === 'grok-cli' ? { ...s, message: '未找到' } : s)) },
    }), SMALLEST);
    await page.locator('[data-section="usage"]').click();
    await page.locator('.status-item').first().waitFor();
    for (const source of STATUSES.map((s) => s.source)) {
      const item = page.locator(`.status-item[data-source="${source}"]`);
      const [icon, name, badge] = await Promise.all([
        item.locator('.src').boundingBox(), item.locator('.status-name').boundingBox(), item.locator('.badge').boundingBox()]);
      assert.ok(badge.y >= name.y && badge.y + badge.height <= name.y + name.height + 1, `${source}: the badge left its name's line`);
      assert.ok(Math.abs(icon.y - name.y) <= 4, `${source}: the icon sits ${icon.y - name.y} px below its name`);
    }
    await page.locator('.status-card').scrollIntoViewIfNeeded();
    await shot(page, 'settings-smallest-collection');
  });
});
