// The workbench section of the settings window against a recorded bridge: the managed
// apps, the providers with masked keys, reveal, add, activate, delete, drag to reorder,
// the drift warning with import, back-fill and re-sync, probes, write previews, and the config
// backups with preview and restore; a read that meets a busy store is tried once more.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, openView, setReply, shot, startBrowser, waitForCall } from './harness.mjs';
import { settingsReplies } from './fixtures.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const SIZE = { width: 960, height: 900 };

const cap = (id, name, over = {}) => ({
  id, name, adapterSource: id, provider: true, mcp: true, prompts: true, skills: true,
  providerConfigPath: `~/.${id}/config`, providerHint: `${name} hint`, mcpConfigPath: null, promptConfigPath: null,
  skillsDirPath: null, detected: false, ...over,
});
const provider = (id, name, over = {}) => ({
  id, app: 'codex', kind: 'custom', presetId: null, name, baseUrl: `https://${id}.example.com/v1`,
  maskedApiKey: '••••••••1234', hasApiKey: true, model: null, protocol: 'responses', authMode: 'bearer_token',
  config: {}, notes: null, sortOrder: 1, active: false, lastProbeOk: null, lastProbeMs: null, lastProbeAt: null,
  createdAt: 1, updatedAt: 1, ...over,
});
const OFFICIAL = provider('codex-official', 'ChatGPT 官方登录', { kind: 'official', baseUrl: '', hasApiKey: false, maskedApiKey: null, active: true, sortOrder: 0, notes: '保留登录' });
const A = provider('a', '<b onmouseover="window.__x=1">A</b>');
const B = provider('b', 'B', { sortOrder: 2 });
const BACKUP = {
  id: 'bk-1', app: 'codex', scope: 'provider', targetPath: '/home/user/.codex/config.toml',
  backupPath: '/home/user/.config/quillmoth-ai/workbench-backups/codex/provider/x', reason: '切换 Codex 供应商为「A」',
  createdAt: 1767323045000, exists: true, sizeBytes: 2048,
};

async function openWorkbench(replies = {}) {
  const page = await openView(env, 'settings', settingsReplies({
    list_tool_capabilities: { value: [cap('codex', 'Codex', { detected: true }), cap('cursor', 'Cursor', { provider: false })] },
    'list_providers:codex': { value: [OFFICIAL, A, B] },
    'list_providers:claude-code': { value: [] },
    list_config_backups: { value: [BACKUP] },
    ...replies,
  }), SIZE);
  await page.locator('[data-section="workbench"]').click();
  await page.waitForSelector('[data-provider="b"]');
  return page;
}

const row = (page, id) => page.locator(`[data-provider="${id}"]`);

describe('settings workbench section', () => {
  it('fills the three agents from one list when it opens', async () => {
    const claude = provider('cl', 'Claude relay', { app: 'claude-code', authMode: 'auth_token' });
    const gemini = provider('ge', 'Gemini relay', { app: 'gemini-cli', authMode: 'api_key' });
    const page = await openWorkbench({
      list_all_providers: { value: [OFFICIAL, A, B, claude, gemini] },
      'list_providers:claude-code': { value: [claude] },
    });
    assert.equal((await calls(page, 'list_all_providers')).length, 1);
    assert.equal((await calls(page, 'list_providers')).length, 0, 'no per-agent read at opening');
    await page.locator('[data-key="providerApp"] [data-value="claude-code"]').click();
    await page.waitForSelector('[data-provider="cl"]');
    assert.equal(await page.locator('[data-provider="ge"]').count(), 0);
    assert.deepEqual(page.problems, []);
    await page.close();
  });

  it('says an agent\'s provider hint once, beside its providers', async () => {
    const page = await openWorkbench();
    const said = await page.evaluate(() => [...document.querySelectorAll('.row-desc')].filter((e) => e.textContent === 'Codex hint').length);
    assert.equal(said, 1);
    await page.close();
  });

  it('names the active provider of an agent that is not installed as chosen, not in use', async () => {
    const page = await openWorkbench({ list_tool_capabilities: { value: [cap('codex', 'Codex')] } });
    await page.waitForFunction(() => document.querySelector('[data-provider="codex-official"] [data-key="active"]')?.textContent.includes('未检测到'));
    assert.equal(await row(page, 'codex-official').locator('[data-key="active"]').textContent(), '已选定 · 未检测到 Codex');
    await page.close();
  });

  it('lists providers masked, reveals, adds, activates and deletes', async () => {
    const page = await openWorkbench({ reveal_provider_key: { value: 'sk-full-secret-1234' } });
    assert.equal(await row(page, 'a').locator('.row-label').first().evaluate((e) => e.firstChild.textContent), A.name);
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.equal(await row(page, 'a').locator('[data-key="apiKey"]').textContent(), '••••••••1234');
    assert.equal(await row(page, 'codex-official').locator('[data-key="active"]').count(), 1);
    assert.equal(await row(page, 'codex-official').locator('[data-key="delete"]').count(), 0);
    await shot(page, 'settings-workbench');

    await row(page, 'a').locator('[data-key="reveal"]').click();
    await page.waitForFunction(() => document.querySelector('[data-provider="a"] [data-key="apiKey"]').textContent === 'sk-full-secret-1234');
    assert.deepEqual((await calls(page, 'reveal_provider_key')).at(-1).args, { id: 'a' });

    await setReply(page, 'upsert_provider', { value: provider('c', 'New') });
    await page.locator('[data-key="add"]').click();
    await page.locator('[data-key="name"]').fill('New');
    await page.locator('[data-key="baseUrl"]').fill('https://new.example.com');
    await page.locator('[data-key="apiKeyInput"]').fill('sk-new');
    await page.locator('[data-key="reasoningEffort"]').fill('high');
    await page.locator('[data-key="save"]').click();
    const saved = (await waitForCall(page, 'upsert_provider')).at(-1).args.input;
    assert.deepEqual(saved, {
      id: null, app: 'codex', kind: 'custom', name: 'New', baseUrl: 'https://new.example.com', apiKey: 'sk-new',
      model: null, authMode: 'bearer_token', notes: null, config: { reasoningEffort: 'high' },
    });

    // An edit that leaves the key empty keeps the stored one.
    await row(page, 'b').locator('[data-key="edit"]').click();
    await page.locator('[data-key="name"]').fill('B2');
    await page.locator('[data-key="save"]').click();
    const edited = (await waitForCall(page, 'upsert_provider', 2)).at(-1).args.input;
    assert.equal(edited.id, 'b');
    assert.equal(edited.apiKey, null);

    await setReply(page, 'activate_provider', { value: { ...B, active: true } });
    await row(page, 'b').locator('[data-key="activate"]').click();
    assert.deepEqual((await waitForCall(page, 'activate_provider')).at(-1).args, { id: 'b' });

    await setReply(page, 'activate_provider', { error: '远程 Base URL 必须使用 HTTPS；本机地址可以使用 HTTP。' });
    await row(page, 'a').locator('[data-key="activate"]').click();
    await page.waitForSelector('.toast-error');

    await row(page, 'a').locator('[data-key="delete"]').click();
    assert.equal((await calls(page, 'delete_provider')).length, 0, 'the first click only arms the delete');
    await row(page, 'a').locator('[data-key="confirmDelete"]').click();
    assert.deepEqual((await waitForCall(page, 'delete_provider')).at(-1).args, { id: 'a' });

    // Another window's activation re-reads the app's list.
    const before = (await calls(page, 'list_providers')).length;
    await emit(page, 'providers-changed', 'codex');
    await waitForCall(page, 'list_providers', before + 1);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('reorders by dragging and previews and restores backups', async () => {
    const page = await openWorkbench({
      reorder_providers: { value: [OFFICIAL, { ...B, sortOrder: 1 }, { ...A, sortOrder: 2 }] },
      preview_config_backup: { value: 'model = "<script>window.__y=1</script>"\n' },
      restore_config_backup: { value: BACKUP },
    });
    await row(page, 'b').dragTo(row(page, 'a'));
    assert.deepEqual((await waitForCall(page, 'reorder_providers')).at(-1).args, { app: 'codex', orderedIds: ['b', 'a'] });

    await page.locator('[data-backup="bk-1"] [data-key="preview"]').click();
    await page.waitForSelector('[data-key="previewText"]');
    assert.equal(await page.locator('[data-key="previewText"]').textContent(), 'model = "<script>window.__y=1</script>"\n');
    assert.equal(await page.evaluate(() => window.__y), undefined);
    await page.locator('[data-backup="bk-1"] [data-key="restore"]').click();
    await page.locator('[data-backup="bk-1"] [data-key="confirmRestore"]').click();
    assert.deepEqual((await waitForCall(page, 'restore_config_backup')).at(-1).args, { id: 'bk-1' });

    await page.locator('[data-key="providerApp"] [data-value="claude-code"]').click();
    await waitForCall(page, 'list_providers', 2);
    const listed = (await calls(page, 'list_config_backups')).map((c) => c.args);
    assert.deepEqual(listed.at(-1), { app: 'claude-code' });
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
  it('reads a busy store once more, and never makes a change twice', async () => {
    const busy = { error: '读取备份失败：database is locked', kind: 'busy' };
    const page = await openWorkbench({
      preview_config_backup: [busy, { value: 'model = "x"\n' }],
      restore_config_backup: busy,
    });
    await page.locator('[data-backup="bk-1"] [data-key="preview"]').click();
    await page.waitForSelector('[data-key="previewText"]');
    assert.equal((await calls(page, 'preview_config_backup')).length, 2, 'a busy read is tried once more');
    assert.equal(await page.locator('[data-key="previewText"]').textContent(), 'model = "x"\n');

    await page.locator('[data-backup="bk-1"] [data-key="restore"]').click();
    await page.locator('[data-backup="bk-1"] [data-key="confirmRestore"]').click();
    await waitForCall(page, 'restore_config_backup');
    await page.waitForFunction(() => document.body.textContent.includes('database is locked（正在被使用，请过会重试）'));
    assert.equal((await calls(page, 'restore_config_backup')).length, 1, 'a change is not made again by itself');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('warns of hand-edited live files, probes providers and previews writes', async () => {
    const DRIFT = {
      app: 'codex', drifted: true, summary: '检测到本机配置已被外部修改（当前端点：https://hand.example.com），可回填到当前供应商或重新同步。',
      liveBaseUrl: 'https://hand.example.com', liveModel: null, staleAuthWarning: '<i>旧的登录</i>', canImport: true,
    };
    const page = await openWorkbench({
      check_provider_drift: [{ value: DRIFT }, { value: { ...DRIFT, drifted: false, staleAuthWarning: null } }],
      import_live_provider: { value: provider('live', 'Live（本机导入）', { active: true }) },
      test_provider: { value: { ok: false, message: '地址可达（12 ms），但 API Key 未通过鉴权（HTTP 401）', latencyMs: 12, mode: 'models', statusCode: 401 } },
      'list_providers:codex': { value: [OFFICIAL, { ...A, lastProbeOk: true, lastProbeMs: 80, lastProbeAt: 1767323045000 }, B] },
      preview_provider_write: { value: [{ path: '/home/user/.codex/config.toml', format: 'toml', content: 'experimental_bearer_token = "••••••••1234"\n<b>x</b>' }] },
    });
    await page.waitForSelector('[data-key="drift"]');
    assert.equal(await page.locator('[data-key="driftSummary"]').textContent(), DRIFT.summary);
    assert.equal(await page.locator('[data-key="staleAuth"]').textContent(), '<i>旧的登录</i>');
    assert.match(await row(page, 'a').locator('[data-key="probeResult"]').textContent(), /^上次测试：通过（80 ms）/);
    await shot(page, 'settings-workbench-drift');

    await page.locator('[data-key="importLive"]').click();
    assert.deepEqual((await waitForCall(page, 'import_live_provider')).at(-1).args, { app: 'codex' });
    await page.waitForSelector('[data-key="drift"]', { state: 'detached' });

    await row(page, 'b').locator('[data-key="probe"]').click();
    assert.deepEqual((await waitForCall(page, 'test_provider')).at(-1).args, { id: 'b', mode: 'models' });
    await page.waitForFunction(() => document.querySelector('[data-provider="b"] [data-key="probeResult"]')?.textContent.includes('HTTP 401'));
    await setReply(page, 'test_provider', { error: '无法连接端点：连接失败' });
    await row(page, 'b').locator('[data-key="probeChat"]').click();
    assert.deepEqual((await waitForCall(page, 'test_provider', 2)).at(-1).args, { id: 'b', mode: 'chat' });
    await page.waitForFunction(() => document.querySelector('[data-provider="b"] [data-key="probeResult"]')?.textContent === '无法连接端点：连接失败');

    // A saved provider's preview asks with its id and no key, so the stored one shows masked.
    await row(page, 'b').locator('[data-key="writePreview"]').click();
    const asked = (await waitForCall(page, 'preview_provider_write')).at(-1).args.input;
    assert.equal(asked.id, 'b');
    assert.equal(asked.apiKey, null);
    await page.waitForSelector('[data-provider="b"] [data-key="previewContent"]');
    assert.equal(await page.locator('[data-key="previewPath"]').textContent(), '/home/user/.codex/config.toml（toml）');
    assert.equal(await page.locator('[data-key="previewContent"]').textContent(), 'experimental_bearer_token = "••••••••1234"\n<b>x</b>');

    await page.locator('[data-key="add"]').click();
    await page.locator('[data-key="name"]').fill('New');
    await page.locator('[data-key="apiKeyInput"]').fill('sk-typed');
    await page.locator('[data-key="editorPreview"]').click();
    const typed = (await waitForCall(page, 'preview_provider_write', 2)).at(-1).args.input;
    assert.equal(typed.id, null);
    assert.equal(typed.apiKey, 'sk-typed');
    await page.waitForSelector('[data-key="editor"] [data-key="previewContent"]');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
  it('offers back-fill and a re-sync of the active provider when the live files went back to the official login', async () => {
    const DRIFT = {
      app: 'codex', drifted: true, summary: '检测到本机配置已被外部改回官方/默认状态，可重新同步以保持一致。',
      liveBaseUrl: null, liveModel: null, staleAuthWarning: null, canImport: false,
    };
    const ACTIVE = { ...A, active: true };
    const page = await openWorkbench({
      'list_providers:codex': { value: [{ ...OFFICIAL, active: false }, ACTIVE, B] },
      check_provider_drift: { value: DRIFT },
      activate_provider: { value: ACTIVE },
      backfill_live_provider: { value: ACTIVE },
    });
    await page.waitForSelector('[data-key="drift"]');
    assert.equal(await page.locator('[data-key="driftSummary"]').textContent(), DRIFT.summary);
    assert.equal(await page.locator('[data-key="importLive"]').count(), 0);
    await page.locator('[data-key="resyncLive"]').click();
    assert.deepEqual((await waitForCall(page, 'activate_provider')).at(-1).args, { id: 'a' });
    await page.locator('[data-key="backfillLive"]').click();
    assert.deepEqual((await waitForCall(page, 'backfill_live_provider')).at(-1).args, { app: 'codex' });
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});
