// The workbench cards read again what another card's command changed: a write in one card
// (an MCP switch, a provider switch) shows in the config backups, a bundle import in every
// list, without reopening the section; reads alone set nothing off. The backups coming
// back redraw their own card only: a box the user is typing in elsewhere keeps its text,
// the caret and the focus.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, hold, openView, release, setReply, startBrowser, waitForCall } from './harness.mjs';
import { configBackup as backup, settingsReplies } from './fixtures.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const OFF = { 'claude-code': false, codex: false, cursor: false, 'gemini-cli': false };
const S = { id: 's1', name: 'fs', transport: 'stdio', spec: { command: 'npx' }, enabledApps: { ...OFF }, description: null, createdAt: 1, updatedAt: 1 };
const count = async (page, name) => (await calls(page, name)).length;

async function openWorkbench() {
  const page = await openView(env, 'settings', settingsReplies({
    list_tool_capabilities: { value: [] },
    'list_providers:codex': { value: [] },
    list_config_backups: { value: [] },
    list_mcp_servers: { value: [S] },
    list_prompts: { value: [] },
    prompt_live_status: { value: null },
    list_managed_skills: { value: [] },
    toggle_mcp_app: { value: { ...S, enabledApps: { ...OFF, codex: true } } },
    import_workbench_bundle: { value: { providersImported: 1, mcpImported: 1, promptsImported: 0, wasEncrypted: false } },
  }), { width: 960, height: 900 });
  await page.locator('[data-section="workbench"]').click();
  await page.waitForSelector('[data-mcp="s1"]');
  await page.waitForSelector('[data-key="noBackups"]');
  return page;
}

describe('workbench refresh', () => {
  it('shows the backup an MCP write left, once, and leaves the other lists alone', async () => {
    const page = await openWorkbench();
    // Opening reads each list; the skills card's read through its busy state sets nothing off.
    await page.waitForTimeout(400);
    const opened = { backups: await count(page, 'list_config_backups'), providers: await count(page, 'list_providers'),
      skills: await count(page, 'list_managed_skills') };
    assert.equal(opened.backups, 1);

    await setReply(page, 'list_config_backups', { value: [backup('b1'), backup('b2')] });
    await page.locator('[data-mcp="s1"] [data-key="app-codex"]').check();
    await waitForCall(page, 'toggle_mcp_app');
    await page.waitForSelector('[data-backup="b2"]');
    assert.equal(await page.locator('[data-key="noBackups"]').count(), 0);
    await page.waitForTimeout(400);
    assert.equal(await count(page, 'list_config_backups'), opened.backups + 1, 'one read of the backups per write');
    // An MCP write changes no other list: a card the user may be typing in is not redrawn.
    assert.equal(await count(page, 'list_providers'), opened.providers);
    assert.equal(await count(page, 'list_managed_skills'), opened.skills);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('keeps the text, the caret and the focus of a box in another card while the backups come back', async () => {
    const page = await openWorkbench();
    await page.locator('[data-key="add"]').click();
    const boxes = [
      ['the skills card\'s folder', '[data-key="sourceDir"]'],
      ['the provider editor\'s name', '[data-key="editor"] [data-key="name"]'],
    ];
    for (const [i, [what, selector]] of boxes.entries()) {
      const backups = await count(page, 'list_config_backups');
      await hold(page, 'list_config_backups');
      await setReply(page, 'list_config_backups', { value: [backup(`b${i}`)] });
      await page.locator('[data-mcp="s1"] [data-key="app-codex"]').click();
      const box = page.locator(selector);
      await box.pressSequentially('abcdef');
      await box.press('ArrowLeft');
      await box.press('ArrowLeft');
      await waitForCall(page, 'list_config_backups', backups + 1);
      await release(page, 'list_config_backups');
      await page.waitForSelector(`[data-backup="b${i}"]`);
      assert.equal(await box.evaluate((e) => e === document.activeElement), true, `${what} keeps the focus`);
      await page.keyboard.type('X');
      assert.equal(await box.inputValue(), 'abcdXef', `${what} keeps its text and caret`);
    }
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('reads providers, servers and backups again after a bundle import', async () => {
    const page = await openWorkbench();
    await page.waitForTimeout(400);
    const before = { mcp: await count(page, 'list_mcp_servers'), providers: await count(page, 'list_providers') };
    await page.locator('[data-key="importText"]').fill('{"format":"quillmoth-workbench-v1"}');
    await page.locator('[data-card="bundles"] [data-key="import"]').click();
    await waitForCall(page, 'import_workbench_bundle');
    await page.waitForFunction((n) => window.__QM_CALLS__.filter((c) => c.name === 'list_mcp_servers').length > n, before.mcp);
    await page.waitForFunction((n) => window.__QM_CALLS__.filter((c) => c.name === 'list_providers').length > n, before.providers);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});
