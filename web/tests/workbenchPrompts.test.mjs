// The workbench's prompt card against a recorded bridge: presets per app with their texts
// as text, add with activation, activate, two-click delete and deactivate, and the prompt
// file's status with drift and sync.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, openView, setReply, shot, startBrowser, waitForCall } from './harness.mjs';
import { settingsReplies } from './fixtures.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const SIZE = { width: 960, height: 1400 };
const prompt = (id, name, over = {}) => ({
  id, app: 'codex', name, content: `${name} rules\r\n`, description: null, enabled: false,
  createdAt: 1767323045000, updatedAt: 1767323045000, ...over,
});
const LIVE = prompt('p1', '本机已有提示词', { enabled: true, description: '首次打开时从本机提示词文件自动导入' });
const OTHER = prompt('p2', '<img src=x onerror="window.__p=1">', { content: '<script>window.__q=1</script>' });
const status = (over = {}) => ({
  app: 'codex', filePath: '/home/user/.codex/AGENTS.md', exists: true, drifted: false, activeId: 'p1', ...over,
});

async function openCard(replies = {}) {
  const page = await openView(env, 'settings', settingsReplies({
    'list_prompts:codex': { value: [LIVE, OTHER] },
    'prompt_live_status:codex': { value: status({ drifted: true }) },
    'list_prompts:gemini-cli': { error: '读取 /home/user/.gemini/GEMINI.md 失败：stream did not contain valid UTF-8' },
    ...replies,
  }), SIZE);
  await page.locator('[data-section="workbench"]').click();
  await page.waitForSelector('[data-prompt="p2"]');
  return page;
}

const card = (page) => page.locator('[data-key="prompts"]');
const row = (page, id) => card(page).locator(`[data-prompt="${id}"]`);

describe('workbench prompt card', () => {
  it('shows presets and drift, saves, activates and deletes', async () => {
    const page = await openCard();
    assert.equal(await row(page, 'p2').locator('.row-label').evaluate((e) => e.firstChild.textContent), OTHER.name);
    assert.equal(await row(page, 'p2').locator('[data-key="excerpt"]').textContent(), OTHER.content);
    assert.equal(await page.evaluate(() => [window.__p, window.__q]).then(String), ',');
    assert.equal(await row(page, 'p1').locator('[data-key="enabled"]').count(), 1);
    assert.equal(await row(page, 'p1').locator('[data-key="delete"]').count(), 0);
    assert.equal(await card(page).locator('[data-key="liveState"]').textContent(), '文件已在外部修改');
    assert.equal(await card(page).locator('[data-key="filePath"]').textContent(), '/home/user/.codex/AGENTS.md');
    await shot(page, 'settings-workbench-prompts');

    await setReply(page, 'upsert_prompt', { value: prompt('p3', 'New', { enabled: true }) });
    await card(page).locator('[data-key="addPrompt"]').click();
    await card(page).locator('[data-key="name"]').fill('New');
    await card(page).locator('textarea[data-key="content"]').fill('line one\r\n  indented  ');
    await card(page).locator('[data-key="activateOnSave"]').check();
    await card(page).locator('[data-key="save"]').click();
    assert.deepEqual((await waitForCall(page, 'upsert_prompt')).at(-1).args.input, {
      id: null, app: 'codex', name: 'New', content: 'line one\n  indented  ', description: null, activate: true,
    });

    // Editing only the name sends the CR LF text back byte for byte.
    await setReply(page, 'upsert_prompt', { value: LIVE });
    await row(page, 'p1').locator('[data-key="edit"]').click();
    await card(page).locator('[data-key="name"]').fill('Renamed');
    await card(page).locator('[data-key="save"]').click();
    const edited = (await waitForCall(page, 'upsert_prompt', 2)).at(-1).args.input;
    assert.equal(edited.id, 'p1');
    assert.equal(edited.content, LIVE.content);

    await setReply(page, 'activate_prompt', { value: { ...OTHER, enabled: true } });
    await row(page, 'p2').locator('[data-key="activate"]').click();
    assert.deepEqual((await waitForCall(page, 'activate_prompt')).at(-1).args, { id: 'p2' });

    await row(page, 'p2').locator('[data-key="delete"]').click();
    assert.equal((await calls(page, 'delete_prompt')).length, 0, 'the first click only arms the delete');
    await row(page, 'p2').locator('[data-key="confirmDelete"]').click();
    assert.deepEqual((await waitForCall(page, 'delete_prompt')).at(-1).args, { id: 'p2' });
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('syncs, deactivates in two clicks and shows an app that failed', async () => {
    const page = await openCard({ sync_live_prompt: { value: [LIVE, OTHER] } });
    await card(page).locator('[data-key="sync"]').click();
    assert.deepEqual((await waitForCall(page, 'sync_live_prompt')).at(-1).args, { app: 'codex' });

    await setReply(page, 'prompt_live_status:codex', { value: status({ activeId: null, drifted: false }) });
    await card(page).locator('[data-key="deactivate"]').click();
    assert.equal((await calls(page, 'deactivate_prompt')).length, 0);
    await card(page).locator('[data-key="confirmDeactivate"]').click();
    assert.deepEqual((await waitForCall(page, 'deactivate_prompt')).at(-1).args, { app: 'codex' });
    await page.waitForFunction(() => !document.querySelector('[data-key="prompts"] [data-key="deactivate"]'));

    await card(page).locator('[data-key="promptApp"] [data-value="gemini-cli"]').click();
    await page.waitForSelector('[data-key="promptError"]');
    assert.match(await card(page).locator('[data-key="promptError"]').textContent(), /GEMINI\.md 失败/);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});
