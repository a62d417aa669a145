// The settings window, the panel menu and the placeholder views against a recorded bridge.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, hold, openView, release, setReply, shot, startBrowser, waitForCall } from './harness.mjs';
import { adapterStatus, BROWSERS, currentMonth, monthRows, PRICING, settings, settingsReplies, STATUSES } from './fixtures.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const SETTINGS_SIZE = { width: 960, height: 700 };
const lastPatch = async (page, n) => (await waitForCall(page, 'update_settings', n)).at(-1).args;

describe('settings window', () => {
  it('cuts off no button, label or heading of any section at the window\'s minimum size', async () => {
    const page = await openView(env, 'settings', settingsReplies({
      priced_usage_months: { value: { rows: monthRows(currentMonth()), pricing: PRICING } },
      usage_collection_status: { value: STATUSES },
    }), { width: 820, height: 620 });
    const sections = await page.evaluate(() => [...document.querySelectorAll('[data-section]')].map((e) => e.dataset.section));
    assert.ok(sections.length >= 5, sections.join());
    for (const id of sections) {
      await page.locator(`[data-section="${id}"]`).click();
      await page.waitForTimeout(200);
      const cut = await page.evaluate(() => [...document.querySelectorAll('button, .btn, label, .row-label, h2, .badge')]
        .filter((e) => e.offsetParent && (e.scrollWidth > e.clientWidth + 1 || e.getBoundingClientRect().right > document.documentElement.clientWidth + 1))
        .map((e) => e.textContent.trim().slice(0, 40)));
      assert.deepEqual(cut, [], `cut off in ${id}`);
    }
    await page.close();
  });

  it('shows the general settings and sends each change as one patch', async () => {
    const page = await openView(env, 'settings', settingsReplies(), { ...SETTINGS_SIZE, theme: 'dark' });
    await page.waitForSelector('[data-key="alwaysOnTop"]');
    assert.equal(await page.locator('[data-key="alwaysOnTop"]').isChecked(), true);
    assert.equal(await page.locator('[data-key="dockSide"] button').first().isDisabled(), true, 'pinned panels dock at the top');
    await shot(page, 'settings-general-dark');

    const cases = [
      { act: () => page.locator('[data-key="alwaysOnTop"]').click(), patch: { alwaysOnTop: false } },
      { act: () => page.locator('[data-key="focusMode"]').click(), patch: { focusMode: true } },
      { act: () => page.locator('[data-key="doubleClickAction"] [data-value="none"]').click(), patch: { doubleClickAction: 'none' } },
      { act: async () => {
        await page.locator('[data-key="browserChoice"]').selectOption('custom');
        await page.locator('[data-key="browserPath"]').fill('   ');
        await page.locator('[data-key="saveBrowser"]').click();
      }, patch: { browserPath: '   ' } },
    ];
    for (const [i, c] of cases.entries()) {
      await c.act();
      assert.deepEqual(await lastPatch(page, i + 1), { patch: c.patch });
    }

    // The theme follows the reply at once.
    await setReply(page, 'update_settings', { value: settings({ settingsTheme: 'light' }) });
    await page.locator('[data-key="settingsTheme"] [data-value="light"]').click();
    assert.deepEqual(await lastPatch(page, cases.length + 1), { patch: { settingsTheme: 'light' } });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await shot(page, 'settings-general-light');

    // mute_hour answers with the new settings instead of an event.
    await setReply(page, 'mute_hour', { value: settings({ mutedUntil: new Date(Date.now() + 3600e3).toISOString() }) });
    await page.locator('[data-key="mute"]').click();
    await waitForCall(page, 'mute_hour');
    await page.waitForFunction(() => document.querySelector('[data-key="mute"]').textContent === '取消静音');

    // A refused change is shown, and the view re-reads settings after "settings-changed".
    await setReply(page, 'update_settings', { error: 'invalid args `patch` for command `update_settings`: bad' });
    await page.locator('[data-key="autostart"]').click();
    await page.waitForSelector('.toast-error');
    const before = (await calls(page, 'get_settings')).length;
    await emit(page, 'settings-changed', null);
    await waitForCall(page, 'get_settings', before + 1);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('lists the adapters with their status and runs install, removal, bind test and switches', async () => {
    const page = await openView(env, 'settings', settingsReplies({
      'adapter_install_status:zcode': { error: '这个适配器暂不支持自动安装' },
      'adapter_install_status:cursor': { value: { ...adapterStatus('cursor', false), folderRefused: true, message: '不安全的文件夹，已拒绝写入 hooks：/srv/shared/.cursor 属于其他用户或可被其他用户写入（经由链接时，链接所指的文件夹和链接所在的文件夹也算）。请把它改成只属于你自己的文件夹后再安装。' } },
      'adapter_install_status:grok-cli': { value: { ...adapterStatus('grok-cli', false), hooksWritten: true, message: 'hooks 已写入，但 bridge 文件缺失；点击修复即可重新安装。' } },
      // The badge goes by the reply's fields: a message merely worded so asks for no repair.
      'adapter_install_status:antigravity': { value: { ...adapterStatus('antigravity', false), message: 'hooks 已写入的说法不算数' } },
      'install_adapter:gemini-cli': { value: adapterStatus('gemini-cli', true) },
      'install_adapter:codex': [{ value: { ...adapterStatus('codex', true), trust: 'modified' } }, { value: { ...adapterStatus('codex', true), trust: 'disabled' } }, { value: { ...adapterStatus('codex', true), trust: 'trusted' } }],
      emit_adapter_test: { value: { ok: true, viaBridge: true, message: '已通过 quillmoth-bridge 发出测试任务。请看桌面圆球。' } },
    }), SETTINGS_SIZE);
    await page.locator('[data-section="adapters"]').click();
    await page.waitForFunction(() => document.querySelectorAll('.adapter .badge').length >= 9 && !document.querySelector('.adapter .badge:not(.badge-ok):not(.badge-off):not(.badge-warn):not(.badge-note)')?.textContent.includes('读取中'));
    const row = (s) => page.locator(`.adapter[data-source="${s}"]`);
    assert.match(await row('codex').textContent(), /已安装.*需信任/);
    assert.match(await row('codex').locator('[data-key="trust"]').getAttribute('title'), /Trust all and continue.*\/hooks 后按 t/);
    // Reinstalling shows what Codex thinks of the entries now: changed since trusted, turned
    // off in Codex, then trusted.
    for (const [text, cls] of [['需重新信任', 'badge-warn'], ['已在 Codex 中关闭', 'badge-warn'], ['已信任', 'badge-ok']]) {
      await row('codex').locator('[data-key="install"]').click();
      await page.waitForFunction(([t, c]) => document.querySelector(`.adapter[data-source="codex"] [data-key="trust"].${c}`)?.textContent === t, [text, cls]);
      if (text === '已在 Codex 中关闭') assert.match(await row('codex').locator('[data-key="trust"]').getAttribute('title'), /\/hooks.*空格键重新打开/);
    }
    assert.match(await row('grok-cli').textContent(), /需修复.*bridge 文件缺失/);
    assert.match(await row('antigravity').textContent(), /未安装.*hooks 已写入的说法不算数/);
    assert.match(await row('zcode').textContent(), /这个适配器暂不支持自动安装/);
    // An agent folder that another user controls: refused, and the row says why.
    assert.equal(await row('cursor').locator('[data-key="refused"]').textContent(), '已拒绝');
    assert.match(await row('cursor').textContent(), /不安全的文件夹.*\/srv\/shared\/\.cursor/);
    assert.equal(await row('grok-cli').locator('[data-key="install"]').textContent(), '修复');
    assert.equal(await page.locator('[data-key="bridgePath"]').textContent(), '/home/user/.config/quillmoth-ai/bin/quillmoth-bridge');
    await shot(page, 'settings-adapters');

    await row('gemini-cli').locator('[data-key="install"]').click();
    assert.deepEqual((await waitForCall(page, 'install_adapter')).at(-1).args, { source: 'gemini-cli' });
    await page.waitForFunction(() => document.querySelector('.adapter[data-source="gemini-cli"] .badge-ok'));
    await row('cursor').locator('[data-key="uninstall"]').click();
    assert.deepEqual((await waitForCall(page, 'uninstall_adapter')).at(-1).args, { source: 'cursor' });
    await row('codex').locator('[data-key="test"]').click();
    assert.deepEqual((await waitForCall(page, 'emit_adapter_test')).at(-1).args, { source: 'codex' });
    await page.waitForFunction(() => document.querySelector('.adapter[data-source="codex"] .adapter-test')?.textContent.includes('quillmoth-bridge'));

    // A switch sends all nine adapter switches at once.
    await row('grok-cli').locator('[data-key="adapter-grok-cli"]').click();
    const patch = (await waitForCall(page, 'update_settings')).at(-1).args.patch;
    assert.deepEqual(patch, { adapters: { ...settings().adapters, grokCli: false } });
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('offers the browsers found and saves the one chosen as the setting', async () => {
    const page = await openView(env, 'settings', settingsReplies({
      browser_info: { value: BROWSERS },
      update_settings: [{ value: settings({ browserPath: '/usr/bin/chromium' }) }, { value: settings() }, { value: settings({ browserPath: '/opt/nightly/firefox' }) }],
    }), SETTINGS_SIZE);
    await page.waitForSelector('[data-key="browserChoice"]');
    await waitForCall(page, 'browser_info');
    await page.waitForFunction(() => document.querySelectorAll('[data-key="browserChoice"] option').length === 5);
    const options = await page.locator('[data-key="browserChoice"] option').allTextContents();
    assert.deepEqual(options, ['系统默认（Mozilla Firefox）', 'Chromium', 'Google Chrome', 'Mozilla Firefox', '其他程序…']);
    assert.equal(await page.locator('[data-key="browserChoice"]').inputValue(), '');
    assert.equal(await page.locator('[data-key="browserDesc"]').textContent(), '/usr/bin/firefox');

    await page.locator('[data-key="browserChoice"]').selectOption('/usr/bin/chromium');
    assert.deepEqual(await lastPatch(page, 1), { patch: { browserPath: '/usr/bin/chromium' } });
    await page.waitForFunction(() => document.querySelector('[data-key="browserDesc"]')?.textContent === '/usr/bin/chromium');
    await page.locator('[data-key="browserChoice"]').selectOption('');
    assert.deepEqual(await lastPatch(page, 2), { patch: { browserPath: '' } });

    await page.locator('[data-key="browserChoice"]').selectOption('custom');
    await page.locator('[data-key="browserPath"]').fill('/opt/nightly/firefox');
    await page.locator('[data-key="saveBrowser"]').click();
    assert.deepEqual(await lastPatch(page, 3), { patch: { browserPath: '/opt/nightly/firefox' } });
    // A saved path that is none of the browsers found stays shown as the custom one.
    await page.waitForFunction(() => document.querySelector('[data-key="browserPath"]')?.value === '/opt/nightly/firefox');
    assert.equal(await page.locator('[data-key="browserChoice"]').inputValue(), 'custom');
    await shot(page, 'settings-browser');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('takes a failure for a missing command by its kind, not by its words', async () => {
    const page = await openView(env, 'settings', settingsReplies({ emit_adapter_test: { error: 'Command emit_adapter_test not found' } }), SETTINGS_SIZE);
    await page.locator('[data-section="adapters"]').click();
    await page.locator('.adapter[data-source="codex"] [data-key="test"]').click();
    await page.waitForFunction(() => document.querySelector('.adapter[data-source="codex"]')?.textContent.includes('Command emit_adapter_test not found'));
    assert.doesNotMatch(await page.locator('.adapter[data-source="codex"]').textContent(), /此功能暂不可用/);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('shows a bind test the back end does not have yet as not available, on that row only', async () => {
    const page = await openView(env, 'settings', settingsReplies({ emit_adapter_test: { error: 'Command emit_adapter_test not found', kind: 'unknown_command' } }), SETTINGS_SIZE);
    await page.locator('[data-section="adapters"]').click();
    const row = (s) => page.locator(`.adapter[data-source="${s}"]`);
    await row('codex').locator('[data-key="test"]').click();
    await waitForCall(page, 'emit_adapter_test');
    await page.waitForFunction(() => document.querySelector('.adapter[data-source="codex"]')?.textContent.includes('此功能暂不可用'));
    assert.doesNotMatch(await row('codex').textContent(), /not found/);
    assert.doesNotMatch(await row('cursor').textContent(), /此功能暂不可用/);
    assert.equal(await row('codex').locator('[data-key="test"]').isDisabled(), false, 'the test can be tried again');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('says in the general section why the panel cannot sit at a screen edge, and only then', async () => {
    const reason = '此 Wayland 会话没有 Xwayland：面板无法停靠在屏幕边缘，也无法保持在其他窗口之上，现以普通窗口显示';
    for (const [placement, shown] of [[{ atEdge: false, reason }, reason], [{ atEdge: true, reason: null }, null]]) {
      const page = await openView(env, 'settings', settingsReplies({ panel_placement: { value: placement } }), SETTINGS_SIZE);
      await page.waitForSelector('[data-key="alwaysOnTop"]');
      await waitForCall(page, 'panel_placement');
      if (shown) await page.waitForSelector('[data-key="panelPlacement"]');
      const notes = await page.locator('[data-key="panelPlacement"]').allTextContents();
      assert.deepEqual(notes, shown ? [shown] : []);
      // The panel's settings stay usable beside the note.
      await page.locator('[data-key="focusMode"]').click();
      assert.deepEqual(await lastPatch(page, 1), { patch: { focusMode: true } });
      assert.deepEqual(page.problems, []);
      await page.closeAll();
    }
  });

  it('says in the general section once that file watching fell back to periodic scans, and only then', async () => {
    const notice = '系统的文件监视（inotify）已用尽，改为定期扫描文件夹：任务和用量照常更新，但会稍有延迟（Too many open files）';
    for (const [watching, shown] of [[{ live: false, notice }, notice], [{ live: true, notice: null }, null]]) {
      const page = await openView(env, 'settings', settingsReplies({ file_watching: { value: watching } }), SETTINGS_SIZE);
      await page.waitForSelector('[data-key="alwaysOnTop"]');
      await waitForCall(page, 'file_watching');
      if (shown) await page.waitForSelector('[data-key="fileWatching"]');
      assert.deepEqual(await page.locator('[data-key="fileWatching"]').allTextContents(), shown ? [shown] : []);
      // Not on the other sections.
      await page.locator('[data-section="adapters"]').click();
      assert.equal(await page.locator('[data-key="fileWatching"]').count(), 0);
      assert.deepEqual(page.problems, []);
      await page.closeAll();
    }
  });

  it('says a refused settings file at the top of every page and offers the two ways on', async () => {
    const notice = '设置文件 /home/user/.config/quillmoth-ai/settings.json 无法读取（trailing comma），本次按默认设置启动。';
    const refused = { defaultDirectory: '/home/user/.config/quillmoth-ai', activeDirectory: '/home/user/.config/quillmoth-ai', configuredDirectory: null, restartRequired: false, settingsRefused: notice };
    const page = await openView(env, 'settings', settingsReplies({
      storage_info: { value: refused },
      reload_settings_file: { error: `${notice}（仍然无法读取）` },
      use_default_settings: { value: settings({ settingsTheme: 'light' }) },
      'plugin:opener|reveal_item_in_dir': { value: null },
    }), SETTINGS_SIZE);
    // The window opens on the general page: the notice is there, and on every other page.
    await page.waitForSelector('[data-key="settingsRefusedNotice"]');
    assert.match(await page.locator('[data-key="settingsRefusedNotice"]').textContent(), /trailing comma/);
    await shot(page, 'settings-refused-notice');
    for (const section of ['adapters', 'storage', 'general']) {
      await page.locator(`[data-section="${section}"]`).click();
      assert.equal(await page.locator('[data-key="settingsRefusedNotice"]').count(), 1, section);
    }
    assert.equal(await page.locator('[data-key="settingsRefused"]').count(), 0, 'the storage line is for the storage page');

    await page.locator('[data-key="revealSettingsFile"]').click();
    assert.deepEqual((await waitForCall(page, 'plugin:opener|reveal_item_in_dir')).at(-1).args,
      { paths: ['/home/user/.config/quillmoth-ai/settings.json'] });
    // A file still broken: the reason is shown and the notice stays.
    await page.locator('[data-key="reloadSettingsFile"]').click();
    await waitForCall(page, 'reload_settings_file');
    await page.waitForSelector('.toast-error');
    assert.equal(await page.locator('[data-key="settingsRefusedNotice"]').count(), 1);
    // Starting from the defaults: the reply's settings are in force and the notice goes.
    await setReply(page, 'storage_info', { value: { ...refused, settingsRefused: undefined } });
    await page.locator('[data-key="useDefaultSettings"]').click();
    await waitForCall(page, 'use_default_settings');
    await page.waitForFunction(() => !document.querySelector('[data-key="settingsRefusedNotice"]'));
    assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
    assert.equal((await calls(page, 'update_settings')).length, 0);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('says why the configured cache directory was not used, without a restart offer', async () => {
    const why = '缓存目录不安全：该文件夹属于其他用户。请选择一个属于你自己的文件夹。';
    const page = await openView(env, 'settings', settingsReplies({
      get_settings: { value: settings({ cacheDirectory: '/srv/shared' }) },
      storage_info: { value: { defaultDirectory: '/home/user/.config/quillmoth-ai', activeDirectory: '/home/user/.config/quillmoth-ai', configuredDirectory: '/srv/shared', restartRequired: false, cacheDirRefused: why } },
    }), SETTINGS_SIZE);
    // The window opens on the general page as the notice: it says so there and leads on.
    await page.waitForSelector('[data-key="cacheDirRefusedNotice"]');
    assert.equal(await page.locator('[data-key="cacheDirRefusedNotice"] .banner-text').textContent(), `没有使用设置的缓存目录 /srv/shared，本次使用默认位置。${why}`);
    await page.locator('[data-key="showStorage"]').click();
    await page.waitForSelector('[data-key="cacheDirRefused"]');
    assert.equal(await page.locator('[data-key="cacheDirRefusedNotice"]').count(), 0, 'said once on the storage page');
    assert.equal(await page.locator('[data-key="cacheDirRefused"]').textContent(), `没有使用设置的缓存目录 /srv/shared，本次使用默认位置。${why}`);
    assert.equal(await page.locator('[data-key="restartRequired"]').count(), 0);
    assert.equal(await page.locator('[data-key="settingsRefusedNotice"]').count(), 0);
    await shot(page, 'settings-storage-cache-refused');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('tells what the running inbox meets on every page and drops it once it passes', async () => {
    const base = { defaultDirectory: '/home/user/.config/quillmoth-ai', activeDirectory: '/data/qm', configuredDirectory: '/data/qm', restartRequired: false };
    const gone = '收件箱文件夹 /data/qm/inbox 在运行中已不存在（可能被移走、删除，或所在的磁盘已移除）。';
    const full = '磁盘已满：任务数据库（/data/qm）写不进去。收到的 hook 事件暂存在收件箱中，腾出磁盘空间后会自动记录。';
    const page = await openView(env, 'settings', settingsReplies({
      storage_info: [
        { value: { ...base, inboxProblems: [gone, full] } },
        { value: { ...base, inboxProblems: [gone, full] } },
        { value: { ...base, inboxProblems: [gone] } },
      ],
    }), SETTINGS_SIZE);
    await page.waitForSelector('[data-key="inboxProblem"]');
    assert.deepEqual(await page.locator('[data-key="inboxProblem"] .banner-text').allTextContents(), [gone, full]);
    await page.locator('[data-section="storage"]').click();
    await page.waitForSelector('[data-key="activeDirectory"]');
    assert.equal(await page.locator('[data-key="inboxProblem"]').count(), 2, 'also beside the folders');
    // The space came back: the next reading, on "settings-changed", drops that notice.
    await emit(page, 'settings-changed', null);
    await page.waitForFunction(() => document.querySelectorAll('[data-key="inboxProblem"]').length === 1);
    assert.equal(await page.locator('[data-key="inboxProblem"] .banner-text').textContent(), gone);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('shows the storage folders and changes the cache directory and retention', async () => {
    const page = await openView(env, 'settings', settingsReplies({
      storage_info: [
        { value: { defaultDirectory: '/home/user/.config/quillmoth-ai', activeDirectory: '/home/user/.config/quillmoth-ai', configuredDirectory: null, restartRequired: false } },
        { value: { defaultDirectory: '/home/user/.config/quillmoth-ai', activeDirectory: '/home/user/.config/quillmoth-ai', configuredDirectory: '/data/qm', restartRequired: true } },
      ],
      update_settings: [{ error: '缓存目录不安全：同组用户或其他用户可以写入该文件夹。' }, { value: settings({ cacheDirectory: '/data/qm' }) }],
    }), SETTINGS_SIZE);
    await page.locator('[data-section="storage"]').click();
    await page.waitForSelector('[data-key="activeDirectory"]');
    assert.equal(await page.locator('[data-key="activeDirectory"]').textContent(), '/home/user/.config/quillmoth-ai');

    await page.locator('[data-key="cacheDirectory"]').fill('data/qm');
    await page.locator('[data-key="applyCache"]').click();
    assert.deepEqual(await lastPatch(page, 1), { patch: { cacheDirectory: 'data/qm' } });
    // The refusal stays beside the field (the toast passes) until the next try.
    await page.waitForFunction(() => document.querySelector('.toast-error')?.textContent === '缓存目录不安全：同组用户或其他用户可以写入该文件夹。');
    assert.equal(await page.locator('[data-key="cacheError"]').textContent(), '缓存目录不安全：同组用户或其他用户可以写入该文件夹。');

    await page.locator('[data-key="cacheDirectory"]').fill('/data/qm');
    await page.locator('[data-key="applyCache"]').click();
    assert.deepEqual(await lastPatch(page, 2), { patch: { cacheDirectory: '/data/qm' } });
    await page.waitForSelector('[data-key="restartRequired"]');
    assert.equal(await page.locator('[data-key="cacheError"]').count(), 0);
    await shot(page, 'settings-storage');
    await page.locator('[data-key="restart"]').click();
    await waitForCall(page, 'restart_app');

    await page.locator('[data-key="historyRetentionDays"]').selectOption('0');
    assert.deepEqual(await lastPatch(page, 3), { patch: { historyRetentionDays: 0 } });
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});

describe('settings: cache move', () => {
  it('shows the move under way with its progress, its buttons held until it ends', async () => {
    const page = await openView(env, 'settings', settingsReplies({
      storage_info: [
        { value: { defaultDirectory: '/home/user/.config/quillmoth-ai', activeDirectory: '/home/user/.config/quillmoth-ai', configuredDirectory: null, restartRequired: false } },
        { value: { defaultDirectory: '/home/user/.config/quillmoth-ai', activeDirectory: '/home/user/.config/quillmoth-ai', configuredDirectory: '/data/qm', restartRequired: true } },
      ],
      update_settings: { value: settings({ cacheDirectory: '/data/qm' }) },
    }), SETTINGS_SIZE);
    await page.locator('[data-section="storage"]').click();
    await page.waitForSelector('[data-key="activeDirectory"]');
    await hold(page, 'update_settings');
    await page.locator('[data-key="cacheDirectory"]').fill('/data/qm');
    await page.locator('[data-key="applyCache"]').click();
    await page.waitForSelector('[data-key="cacheMoving"]');
    assert.equal(await page.locator('[data-key="cacheMoving"]').textContent(), '正在迁移任务记录…');
    assert.equal(await page.locator('[data-key="applyCache"]').isDisabled(), true);
    await emit(page, 'cache-move-progress', { done: 96 * 1048576, total: 275 * 1048576, unit: 'bytes', finished: false });
    await page.waitForFunction(() => document.querySelector('[data-key="cacheMoving"]')?.textContent?.includes('34%'));
    assert.equal(await page.locator('[data-key="cacheMoving"]').textContent(), '正在迁移任务记录… 34%（96.0 / 275.0 MB）');
    assert.equal(await page.locator('.move-progress').getAttribute('value'), '34');
    await shot(page, 'settings-storage-moving');
    await emit(page, 'cache-move-progress', { done: 275 * 1048576, total: 275 * 1048576, unit: 'bytes', finished: true });
    assert.equal(await release(page, 'update_settings'), 1);
    await page.waitForSelector('[data-key="restartRequired"]');
    assert.equal(await page.locator('[data-key="cacheMoving"]').count(), 0);
    assert.equal(await page.locator('[data-key="applyCache"]').isDisabled(), false);
    assert.equal((await calls(page, 'update_settings')).length, 1);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});

describe('panel menu', () => {
  it('checks the switches from the settings and sends each action id', async () => {
    const page = await openView(env, 'panel-menu', {
      get_settings: { value: settings({ focusMode: true, mutedUntil: new Date(Date.now() + 1800e3).toISOString() }) },
    }, { width: 260, height: 401 });
    await page.waitForSelector('.menu-item.checked');
    const checked = await page.locator('.menu-item.checked').evaluateAll((els) => els.map((e) => e.dataset.action));
    assert.deepEqual(checked, ['pin', 'mute', 'focus']);
    await shot(page, 'panel-menu');

    for (const action of ['view-tasks', 'mark-all-read', 'pin', 'voice', 'settings']) {
      await page.locator(`[data-action="${action}"]`).click();
      assert.deepEqual((await calls(page, 'panel_menu_action')).at(-1).args, { action });
    }

    // Re-opened: the menu reads the settings again.
    await setReply(page, 'get_settings', { value: settings({ alwaysOnTop: false, voice: { enabled: true } }) });
    await emit(page, 'panel-menu-opened', null);
    await page.waitForFunction(() => [...document.querySelectorAll('.menu-item.checked')].map((e) => e.dataset.action).join() === 'voice');
    await page.keyboard.press('Escape');
    await waitForCall(page, 'hide_panel_menu');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});

describe('panel menu: the account entry and a reopened menu', () => {
  it('offers the account instead of sign-in while signed in, and shows no stale highlight', async () => {
    const page = await openView(env, 'panel-menu', {
      get_settings: { value: settings() },
      account_get_profile: { value: { userId: 'u-1', mobile: '138****5678', nickname: null, avatarUrl: null } },
    }, { width: 260, height: 401 });
    await page.waitForSelector('[data-action="account"]');
    assert.equal(await page.locator('[data-action="login"]').count(), 0);
    assert.equal(await page.locator('[data-action="account"]').textContent(), '账号…138****5678');
    await page.locator('[data-action="account"]').click();
    await waitForCall(page, 'open_settings');
    assert.deepEqual((await waitForCall(page, 'emit')).at(-1).args, { event: 'settings-open-section', payload: 'account' });
    assert.equal((await calls(page, 'open_login')).length, 0);

    // Signed out elsewhere: the entry is sign-in again.
    await emit(page, 'quillmoth-account-changed', null);
    await page.waitForSelector('[data-action="login"]');
    assert.equal(await page.locator('[data-action="login"] .menu-label').textContent(), '登录…');

    // The pointer last rested on an entry of the hidden menu: reopened, nothing is lit
    // until the pointer moves again.
    const settingsEntry = page.locator('[data-action="settings"]');
    const background = () => settingsEntry.evaluate((e) => getComputedStyle(e).backgroundColor);
    await settingsEntry.hover();
    const lit = await background();
    await emit(page, 'panel-menu-opened', null);
    await page.waitForFunction(() => document.querySelector('.menu').classList.contains('menu-resting'));
    assert.notEqual(await background(), lit);
    const box = await settingsEntry.boundingBox();
    await page.mouse.move(box.x + 20, box.y + 10);
    assert.equal(await background(), lit);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});

describe('panel menu: usage, sign-in and quit', () => {
  it('opens the usage view, says sign-in is not available yet, and quits through quit_app', async () => {
    const page = await openView(env, 'panel-menu', {
      get_settings: { value: settings() },
      open_login: { error: 'Command open_login not found', kind: 'unknown_command' },
    }, { width: 260, height: 401 });
    await page.waitForSelector('.menu-item');
    // The card is the whole window (a compositing manager may shadow all of it), and its
    // last entry still fits inside the card's padding.
    const card = await page.locator('.menu').boundingBox();
    assert.deepEqual(card, { x: 0, y: 0, width: 260, height: 401 });
    const box = await page.locator('[data-action="quit"]').boundingBox();
    assert.ok(box && box.y + box.height <= 401 - 7, `the last entry fits the menu card (${JSON.stringify(box)})`);
    assert.equal(await page.locator('.menu').evaluate((m) => m.scrollHeight <= m.clientHeight), true, 'nothing is cut off');

    await page.locator('[data-action="usage"]').click();
    await waitForCall(page, 'open_settings');
    const emitted = (await waitForCall(page, 'emit')).map((c) => c.args);
    assert.deepEqual(emitted.at(-1), { event: 'settings-open-section', payload: 'usage' });
    assert.ok((await calls(page, 'hide_panel_menu')).length >= 1, 'the menu closes first');
    // A settings window that was still loading asks again; once it showed the section it is not sent again.
    await emit(page, 'settings-window-ready', null);
    assert.equal((await calls(page, 'emit')).filter((c) => c.args.event === 'settings-open-section').length, 2);
    await emit(page, 'settings-section-shown', 'usage');
    await emit(page, 'settings-window-ready', null);
    assert.equal((await calls(page, 'emit')).filter((c) => c.args.event === 'settings-open-section').length, 2);

    const hidden = (await calls(page, 'hide_panel_menu')).length;
    await page.locator('[data-action="login"]').click();
    await waitForCall(page, 'open_login');
    await page.waitForSelector('[data-action="login"] .menu-error');
    assert.equal(await page.locator('[data-action="login"] .menu-error').textContent(), '此功能暂不可用');
    assert.equal((await calls(page, 'hide_panel_menu')).length, hidden, 'the menu stays open to say so');
    await shot(page, 'panel-menu-login-unavailable');

    await page.locator('[data-action="quit"]').click();
    await waitForCall(page, 'quit_app');
    assert.equal((await calls(page, 'panel_menu_action')).length, 0);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});

describe('settings layout', () => {
  it('opens each section at its top and lines up its buttons and text boxes with the card', async () => {
    const page = await openView(env, 'settings', settingsReplies({
      list_tool_capabilities: { value: [] }, list_config_backups: { value: [] },
      voice_list_devices: { value: [] }, voice_list_history: { value: [] },
      voice_get_quota: { value: { userId: 'u', quota: { claimed: false, limit: 100, used: 3, remaining: 97, resetsAt: null, available: true, reason: null } } },
    }), SETTINGS_SIZE);
    const content = page.locator('.settings-content');
    await page.locator('[data-section="storage"]').click();
    await content.evaluate((e) => { e.scrollTop = 300; });
    // The left edge of the card's text, and of a control, in page pixels.
    const inner = (card) => card.evaluate((c) => c.getBoundingClientRect().left + c.clientLeft + parseFloat(getComputedStyle(c).paddingLeft));
    const left = (loc) => loc.evaluate((e) => e.getBoundingClientRect().left);

    await page.locator('[data-section="voice"]').click();
    await page.waitForSelector('[data-key="claimQuota"]');
    assert.equal(await content.evaluate((e) => e.scrollTop), 0, 'voice opens at its top');
    for (const key of ['addHotkey', 'claimQuota']) {
      const b = page.locator(`[data-key="${key}"]`);
      assert.equal(await left(b), await inner(b.locator('xpath=ancestor::section[1]')), key);
    }
    await content.evaluate((e) => { e.scrollTop = 400; });

    await page.locator('[data-section="workbench"]').click();
    await page.waitForSelector('[data-card="bundles"]');
    assert.equal(await content.evaluate((e) => e.scrollTop), 0, 'the workbench opens at its top');
    const card = page.locator('[data-card="bundles"]');
    const box = await page.locator('[data-key="importText"]').boundingBox();
    const cardBox = await card.evaluate((c) => ({ width: c.clientWidth - parseFloat(getComputedStyle(c).paddingLeft) * 2 }));
    assert.ok(box.width >= cardBox.width - 1, `import box ${box.width} of ${cardBox.width}`);
    assert.equal(box.x, await inner(card));
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});

describe('a window without a view', () => {
  it('says the view is not available', async () => {
    for (const label of ['no-such-window']) {
      const page = await openView(env, label, {}, { width: 680, height: 440 });
      assert.equal(await page.locator('.empty-title').textContent(), '此视图暂不可用', label);
      await shot(page, 'view-unavailable');
      await page.closeAll();
    }
  });
});
