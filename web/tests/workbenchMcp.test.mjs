// The MCP card of the workbench section against a recorded bridge: the servers with their
// per-app switches, the transport forms, delete with and without removal, and both imports.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, hold, openView, release, setReply, startBrowser, waitForCall } from './harness.mjs';
import { configBackup, settingsReplies } from './fixtures.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const OFF = { 'claude-code': false, codex: false, cursor: false, 'gemini-cli': false };
const server = (id, name, over = {}) => ({
  id, name, transport: 'stdio', spec: { command: 'npx', args: ['-y', 'srv'] }, enabledApps: { ...OFF },
  description: null, createdAt: 1, updatedAt: 1, ...over,
});
const S = server('s1', '<img src=x onerror="window.__m=1">');

async function openCard(replies = {}) {
  const page = await openView(env, 'settings', settingsReplies({
    list_tool_capabilities: { value: [] },
    'list_providers:codex': { value: [] },
    list_config_backups: { value: [] },
    list_mcp_servers: { value: [S] },
    ...replies,
  }), { width: 960, height: 900 });
  await page.locator('[data-section="workbench"]').click();
  await page.waitForSelector('[data-mcp="s1"]');
  return page;
}

describe('workbench MCP card', () => {
  it('switches apps, saves the transport forms and deletes either way', async () => {
    const page = await openCard({
      toggle_mcp_app: { value: { ...S, enabledApps: { ...OFF, cursor: true } } },
      upsert_mcp_server: { value: server('s2', 'web', { transport: 'http', spec: { url: 'https://h/mcp' } }) },
      delete_mcp_server: { value: null },
    });
    const card = page.locator('[data-key="mcpCard"]');
    assert.equal(await card.locator('[data-mcp="s1"] .row-label').evaluate((e) => e.firstChild.textContent), S.name);
    // Each switch has its name beside it, on the same line.
    const [box, label] = await card.locator('[data-mcp="s1"] [data-key="app-codex"]').evaluate((b) =>
      [b.closest('.switch').getBoundingClientRect(), b.closest('.switch').nextElementSibling.getBoundingClientRect()]
        .map((r) => ({ x: r.x, right: r.right, mid: r.y + r.height / 2 })));
    assert.ok(label.x >= box.right && Math.abs(label.mid - box.mid) < 4, JSON.stringify({ box, label }));
    assert.equal(await page.evaluate(() => window.__m), undefined);

    await card.locator('[data-mcp="s1"] [data-key="app-cursor"]').check();
    assert.deepEqual((await waitForCall(page, 'toggle_mcp_app')).at(-1).args, { id: 's1', app: 'cursor', enabled: true });

    await card.locator('[data-key="addMcp"]').click();
    await card.locator('[data-key="name"]').fill('web');
    await card.locator('[data-key="transport"]').selectOption('http');
    await card.locator('[data-key="url"]').fill('https://h/mcp');
    await card.locator('[data-key="headers"]').fill('Authorization: Bearer x\n');
    await card.locator('[data-key="draft-codex"]').check();
    await card.locator('[data-key="save"]').click();
    assert.deepEqual((await waitForCall(page, 'upsert_mcp_server')).at(-1).args.input, {
      id: null, name: 'web', transport: 'http', spec: { url: 'https://h/mcp', headers: { Authorization: 'Bearer x' } },
      enabledApps: { codex: true, 'claude-code': false, 'gemini-cli': false, cursor: false }, description: null,
    });

    // An env line without "=" is refused before anything is sent.
    await card.locator('[data-mcp="s1"] [data-key="edit"]').click();
    await card.locator('[data-key="env"]').fill('NOEQUALS');
    await card.locator('[data-key="save"]').click();
    await page.waitForSelector('.toast-error');
    assert.equal((await calls(page, 'upsert_mcp_server')).length, 1);
    await card.locator('[data-key="cancel"]').click();

    await card.locator('[data-mcp="s1"] [data-key="delete"]').click();
    assert.equal((await calls(page, 'delete_mcp_server')).length, 0, 'the first click only arms the delete');
    await card.locator('[data-mcp="s1"] [data-key="deleteRowOnly"]').click();
    assert.deepEqual((await waitForCall(page, 'delete_mcp_server')).at(-1).args, { id: 's1', removeFromApps: false });
    await card.locator('[data-mcp="s1"] [data-key="delete"]').click();
    await card.locator('[data-mcp="s1"] [data-key="confirmDelete"]').click();
    assert.deepEqual((await waitForCall(page, 'delete_mcp_server', 2)).at(-1).args, { id: 's1', removeFromApps: true });
    await page.closeAll();
  });

  it('imports from the agents and from pasted JSON', async () => {
    const page = await openCard({
      import_live_mcp_servers: { value: { imported: 2, updated: 1, items: [S, server('s3', 'live')], skipped: [{ name: 'js', reason: 'MCP 端点 URL 仅支持 http:// 或 https:// 地址。' }] } },
      import_mcp_json_snippet: { error: '没有在 JSON 中找到有效的 MCP 服务器配置（需包含 command 或 url）。' },
    });
    const card = page.locator('[data-key="mcpCard"]');
    const backupReads = (await calls(page, 'list_config_backups')).length;
    await hold(page, 'list_config_backups');
    await setReply(page, 'list_config_backups', { value: [configBackup('b1')] });
    await card.locator('[data-key="importLiveMcp"]').click();
    await page.waitForSelector('[data-mcp="s3"]');
    // The servers left out are named with the reason.
    await page.waitForFunction(() => document.body.textContent.includes('未导入：「js」（MCP 端点 URL 仅支持 http:// 或 https:// 地址。）'));
    // The JSON is pasted straight on; the backups the import left come back while it is typed.
    await card.locator('[data-key="paste"]').click();
    const pasteBox = card.locator('[data-key="pasteJson"]');
    await pasteBox.pressSequentially('{"mcpServers"');
    await waitForCall(page, 'list_config_backups', backupReads + 1);
    await release(page, 'list_config_backups');
    await page.waitForSelector('[data-backup="b1"]');
    await page.keyboard.type(':{}}');
    await card.locator('[data-key="importPasted"]').click();
    assert.deepEqual((await waitForCall(page, 'import_mcp_json_snippet')).at(-1).args, { rawJson: '{"mcpServers":{}}' });
    await page.waitForSelector('.toast-error');
    assert.equal(await card.locator('[data-key="pasteJson"]').count(), 1, 'a refused paste stays for correction');
    await page.closeAll();
  });
});
