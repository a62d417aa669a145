// A "settings-changed" arriving while the user works in a section (the panel's pin switch,
// the tray menu, a write elsewhere) updates what the settings show, in place: a box the
// user is typing in keeps its text, the caret and the focus, and a click in progress still
// lands.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, hold, openView, release, setReply, startBrowser, waitForCall } from './harness.mjs';
import { settings, settingsReplies } from './fixtures.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const WORKBENCH = {
  list_tool_capabilities: { value: [] },
  'list_providers:codex': { value: [] },
  list_config_backups: { value: [] },
  list_mcp_servers: { value: [] },
  list_prompts: { value: [] },
  prompt_live_status: { value: null },
  list_managed_skills: { value: [] },
};

// The panel's pin switch: the settings file changes elsewhere and the window hears of it.
async function pinFromPanel(page, alwaysOnTop) {
  const before = (await calls(page, 'get_settings')).length;
  await setReply(page, 'get_settings', { value: settings({ alwaysOnTop }) });
  await emit(page, 'settings-changed', null);
  await waitForCall(page, 'get_settings', before + 1);
  // Let the reply be drawn.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
}

describe('settings redraw on settings-changed', () => {
  it('keeps the text, the caret and the focus of the box being typed in', async () => {
    const boxes = [
      { what: 'the workbench skills folder', section: 'workbench', selector: '[data-key="sourceDir"]' },
      { what: 'the custom browser path', section: 'general', selector: '[data-key="browserPath"]',
        open: (page) => page.locator('[data-key="browserChoice"]').selectOption('custom') },
      { what: 'the cache directory', section: 'storage', selector: '[data-key="cacheDirectory"]' },
    ];
    const page = await openView(env, 'settings', settingsReplies(WORKBENCH), { width: 960, height: 900 });
    await page.waitForSelector('[data-key="alwaysOnTop"]');
    let pinned = true;
    for (const { what, section, selector, open } of boxes) {
      await page.locator(`[data-section="${section}"]`).click();
      await open?.(page);
      const box = page.locator(selector);
      await box.click();
      await box.pressSequentially('abcdef');
      await box.press('ArrowLeft');
      await box.press('ArrowLeft');
      pinned = !pinned;
      await pinFromPanel(page, pinned);
      assert.equal(await box.evaluate((e) => e === document.activeElement), true, `${what} keeps the focus`);
      await page.keyboard.type('X');
      assert.equal(await box.inputValue(), 'abcdXef', `${what} keeps its text and caret`);
    }
    // The section the user switches to shows the settings as they are now.
    await page.locator('[data-section="general"]').click();
    assert.equal(await page.locator('[data-key="alwaysOnTop"]').isChecked(), pinned);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('shows the change in the section in view and lets a click in progress land', async () => {
    const page = await openView(env, 'settings', settingsReplies({
      mute_hour: { value: settings({ alwaysOnTop: false, mutedUntil: new Date(Date.now() + 3600e3).toISOString() }) },
    }), { width: 960, height: 900 });
    await page.waitForSelector('[data-key="alwaysOnTop"]');
    const mute = page.locator('[data-key="mute"]');
    const box = await mute.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await pinFromPanel(page, false);
    await page.mouse.up();
    await waitForCall(page, 'mute_hour');
    await page.waitForFunction(() => document.querySelector('[data-key="mute"]').textContent === '取消静音');
    assert.equal(await page.locator('[data-key="alwaysOnTop"]').isChecked(), false);
    assert.equal(await page.locator('[data-key="dockSide"] button').first().isDisabled(), false, 'an unpinned panel may dock at a side');
    assert.match(await page.locator('[data-key="dockSide"]').locator('xpath=..').textContent(), /面板贴靠的屏幕边缘/);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('keeps the box being typed in when its hint changes and a notice appears above it', async () => {
    const page = await openView(env, 'settings', settingsReplies(), { width: 960, height: 900 });
    await page.waitForSelector('[data-key="alwaysOnTop"]');
    // The storage folders are read again when the section opens; they come back mid-typing.
    const reads = (await calls(page, 'storage_info')).length;
    await hold(page, 'storage_info');
    await setReply(page, 'storage_info', { value: { defaultDirectory: '/home/user/.local/share/quillmoth-ai', activeDirectory: '/home/user/.config/quillmoth-ai',
      configuredDirectory: null, restartRequired: true, settingsRefused: '设置文件无法读取，已另存并使用默认设置。' } });
    await page.locator('[data-section="storage"]').click();
    const box = page.locator('[data-key="cacheDirectory"]');
    await box.click();
    await box.pressSequentially('abcdef');
    await box.press('ArrowLeft');
    await box.press('ArrowLeft');
    await waitForCall(page, 'storage_info', reads + 1);
    await release(page, 'storage_info');
    await page.waitForSelector('[data-key="settingsRefused"]');
    await page.waitForSelector('[data-key="restartRequired"]');
    assert.equal(await box.getAttribute('placeholder'), '/home/user/.local/share/quillmoth-ai');
    assert.equal(await box.evaluate((e) => e === document.activeElement), true, 'the box keeps the focus');
    await page.keyboard.type('X');
    assert.equal(await box.inputValue(), 'abcdXef');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('acts on the settings as they are now from an element kept from an earlier drawing', async () => {
    const page = await openView(env, 'settings', settingsReplies({
      update_settings: { value: settings({ adapters: { ...settings().adapters, grokCli: false } }) },
    }), { width: 960, height: 900 });
    await page.locator('[data-section="adapters"]').click();
    await page.locator('[data-key="adapter-grok-cli"]').click();
    await waitForCall(page, 'update_settings');
    await page.waitForSelector('.adapter-off[data-source="grok-cli"]');
    // The cursor row did not change, so it is the one drawn before grok-cli was switched off.
    await page.locator('[data-key="adapter-cursor"]').click();
    const patch = (await waitForCall(page, 'update_settings', 2)).at(-1).args.patch;
    assert.deepEqual(patch, { adapters: { ...settings().adapters, grokCli: false, cursor: false } });

    // The cache directory changed elsewhere: applying the box sends what it shows now.
    await page.locator('[data-section="storage"]').click();
    await page.waitForSelector('[data-key="cacheDirectory"]');
    await setReply(page, 'get_settings', { value: settings({ cacheDirectory: '/data/elsewhere' }) });
    await emit(page, 'settings-changed', null);
    await page.waitForFunction(() => document.querySelector('[data-key="cacheDirectory"]').value === '/data/elsewhere');
    await page.locator('[data-key="applyCache"]').click();
    assert.deepEqual((await waitForCall(page, 'update_settings', 3)).at(-1).args.patch, { cacheDirectory: '/data/elsewhere' });
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});
