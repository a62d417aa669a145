// The workbench bundles card against a recorded bridge: the clear-text warning, a sealed
// export offered for copy and saved through the native chooser, and the import of a pasted
// or chosen bundle (picked and read by the back end) with
// the passphrase shown only for a sealed one; a failure says what to do about its kind.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, openView, setReply, shot, startBrowser, waitForCall } from './harness.mjs';
import { settingsReplies } from './fixtures.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const SEALED = JSON.stringify({ format: 'quillmoth-workbench-encrypted-v1', kdf: 'pbkdf2-hmac-sha256', iterations: 120000 }, null, 2);

async function openBundles(replies = {}) {
  const page = await openView(env, 'settings', settingsReplies({
    list_tool_capabilities: { value: [] },
    list_config_backups: { value: [] },
    ...replies,
  }), { width: 960, height: 1400 });
  await page.locator('[data-section="workbench"]').click();
  await page.waitForSelector('[data-card="bundles"]');
  return page.locator('[data-card="bundles"]');
}

describe('workbench bundles card', () => {
  it('warns about keys in the clear and exports a sealed bundle to a file', async () => {
    const card = await openBundles({
      export_workbench_bundle: { value: SEALED },
      save_workbench_bundle: { value: '/home/u/Downloads/quillmoth-workbench.json' },
    });
    const page = card.page();
    assert.match(await card.locator('[data-key="exportWarning"]').textContent(), /明文 API 密钥/);
    await card.locator('[data-key="exportPassphrase"]').fill('  pass  ');
    assert.equal(await card.locator('[data-key="exportWarning"]').isHidden(), true);
    await card.locator('[data-key="export"]').click();
    const args = (await waitForCall(page, 'export_workbench_bundle')).at(-1).args;
    assert.deepEqual(args, { options: { redactSecrets: false, passphrase: '  pass  ' } });
    assert.equal(await card.locator('[data-key="bundleText"]').textContent(), SEALED);
    await card.locator('[data-key="saveFile"]').click();
    const saved = (await waitForCall(page, 'save_workbench_bundle')).at(-1).args;
    assert.match(saved.fileName, /^quillmoth-workbench-\d{8}-\d{6}\.json$/);
    assert.equal(saved.text, SEALED);
    await page.waitForSelector('[data-key="savedPath"]');
    assert.equal(await card.locator('[data-key="savedPath"]').textContent(), '/home/u/Downloads/quillmoth-workbench.json');
    await shot(page, 'settings-workbench-bundles');

    await card.locator('[data-key="exportPassphrase"]').fill(' ');
    await card.locator('[data-key="redact"]').check();
    assert.match(await card.locator('[data-key="exportWarning"]').textContent(), /已清空密钥/);
    await card.locator('[data-key="export"]').click();
    assert.deepEqual((await waitForCall(page, 'export_workbench_bundle', 2)).at(-1).args,
      { options: { redactSecrets: true, passphrase: null } });
  });

  it('imports pasted text, asking for the passphrase only when sealed', async () => {
    const card = await openBundles({
      import_workbench_bundle: { value: { providersImported: 2, mcpImported: 1, promptsImported: 0, wasEncrypted: true, secretsNotRestored: [], mcpSkipped: [] } },
    });
    const page = card.page();
    const pass = card.locator('[data-key="importPassphrase"]');
    assert.equal(await card.locator('[data-key="import"]').isDisabled(), true);
    await card.locator('[data-key="importText"]').fill('{"format":"quillmoth-workbench-v1"}');
    assert.equal(await pass.isHidden(), true);
    await card.locator('[data-key="importText"]').fill(SEALED);
    assert.equal(await pass.isVisible(), true);
    await pass.fill('pass');
    await card.locator('[data-key="import"]').click();
    assert.deepEqual((await waitForCall(page, 'import_workbench_bundle')).at(-1).args, { rawJson: SEALED, passphrase: 'pass' });
    await page.waitForFunction(() => document.querySelector('[data-key="importResult"]').textContent.includes('供应商 2 个'));
    assert.equal(await card.locator('[data-key="importNote"]').count(), 0);

    // Servers whose launch line changed are named: their secrets stayed empty.
    await setReply(page, 'import_workbench_bundle', {
      value: { providersImported: 0, mcpImported: 2, promptsImported: 0, wasEncrypted: false, secretsNotRestored: ['github', '<b>x</b>'], mcpSkipped: [{ name: 'js', reason: 'MCP 端点 URL 仅支持 http:// 或 https:// 地址。' }] },
    });
    await card.locator('[data-key="import"]').click();
    await page.waitForSelector('[data-key="importNote"]');
    const note = await card.locator('[data-key="importNote"]').textContent();
    assert.match(note, /未恢复其环境变量与请求头的值，请重新填写：github、<b>x<\/b>。/);
    assert.match(note, /未导入：「js」（MCP 端点 URL 仅支持/);

    await setReply(page, 'import_workbench_bundle', { error: '解密失败：口令错误或备份文件已损坏。' });
    await card.locator('[data-key="import"]').click();
    await waitForCall(page, 'import_workbench_bundle', 3);
    await page.waitForFunction(() => document.body.textContent.includes('解密失败：口令错误或备份文件已损坏。'));
    assert.equal(await card.locator('[data-key="importResult"]').textContent(), '');
  });

  it('says what to do about a failed save by its kind', async () => {
    const card = await openBundles({ export_workbench_bundle: { value: SEALED } });
    const page = card.page();
    await card.locator('[data-key="export"]').click();
    await page.waitForSelector('[data-key="saveFile"]');
    const cases = [
      { kind: 'no_space', text: '无法保存备份包：No space left on device', said: '无法保存备份包：No space left on device（存储空间已用完，清理出空间后重试）' },
      { kind: 'refused', text: '无法保存备份包：Permission denied', said: '无法保存备份包：Permission denied（请按提示修正后重试）' },
      { kind: 'io', text: '无法保存备份包：Input/output error', said: '无法保存备份包：Input/output error' },
    ];
    for (const [i, c] of cases.entries()) {
      await setReply(page, 'save_workbench_bundle', { error: c.text, kind: c.kind });
      await card.locator('[data-key="saveFile"]').click();
      await waitForCall(page, 'save_workbench_bundle', i + 1);
      await page.waitForFunction((said) => document.body.textContent.includes(said), c.said);
    }
    assert.equal(await page.evaluate(() => document.body.textContent.includes('Input/output error（')), false);
  });

  it('reads a chosen file into the import', async () => {
    const card = await openBundles({
      open_workbench_bundle_file: { value: { path: '/home/u/b.json', name: 'b.json', text: '{"format":"quillmoth-workbench-v1"}' } },
    });
    const page = card.page();
    assert.equal(await card.locator('input[type="file"]').count(), 0, 'no engine file control');
    await card.locator('[data-key="importFile"]').click();
    await waitForCall(page, 'open_workbench_bundle_file');
    await page.waitForFunction(() => document.querySelector('[data-key="importText"]').value.length > 0);
    assert.equal(await card.locator('[data-key="importResult"]').textContent(), '已读取 b.json');
    await card.locator('[data-key="import"]').click();
    const args = (await waitForCall(page, 'import_workbench_bundle')).at(-1).args;
    assert.deepEqual(args, { rawJson: '{"format":"quillmoth-workbench-v1"}', passphrase: null });
    assert.equal((await calls(page, 'export_workbench_bundle')).length, 0);
  });
});
