// The main panel against a recorded bridge: the events the back end pushes (layouts, pins,
// peeks at finished tasks, widgets).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, openView, setReply, shot, startBrowser, waitForCall } from './harness.mjs';
import { panelReplies, settings, task, TASKS } from './fixtures.mjs';
import { clickOrb, frameBox, waitForApplied } from './panelSupport.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

describe('pushed events', () => {
  it('leaves the orb drawn while a running task only makes progress, and draws it anew when it ends', async () => {
    const running = task('t-live', 'running', { updatedAt: new Date().toISOString() });
    const page = await openView(env, 'main', panelReplies({ list_tasks: { value: [running] } }));
    await page.waitForSelector('.orb-working .orb-ring');
    await page.evaluate(() => { window.__ring = document.querySelector('.orb-ring'); });
    for (let i = 1; i <= 3; i++) {
      await emit(page, 'tasks-updated', [{ ...running, updatedAt: new Date(Date.now() + i * 1000).toISOString() }]);
    }
    await emit(page, 'surface-updated', { kind: 'working' });
    // The ring's turns were started once, not again with each event.
    assert.equal(await page.evaluate(() => document.querySelector('.orb-ring') === window.__ring), true);
    await emit(page, 'tasks-updated', [{ ...running, status: 'completed', unread: true }]);
    await page.waitForSelector('.orb-completed');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('takes up the ring\'s turns where they stand when a layout change draws the orb anew', async () => {
    const running = task('t-live', 'running', { updatedAt: new Date().toISOString() });
    const page = await openView(env, 'main', panelReplies({ list_tasks: { value: [running] } }));
    await page.waitForSelector('.orb-working .orb-ring');
    // A finished turn without fill is no longer listed among the ring's animations.
    const turned = () => page.evaluate(() => {
      const turn = document.querySelector('.orb-ring').getAnimations()[0];
      return turn ? { at: turn.currentTime, state: turn.playState } : { state: 'at rest' };
    });
    await page.waitForTimeout(600);
    await emit(page, 'panel-layout', 'peek');
    await page.waitForSelector('.peek .orb-ring');
    const inPeek = await turned();
    assert.ok(inPeek.at >= 550 && inPeek.state === 'running', JSON.stringify(inPeek));
    // Its three turns over, a peek opening later shows the ring at rest, not turning again.
    await emit(page, 'panel-layout', 'expanded');
    await page.waitForSelector('.header-orb .orb-ring');
    await page.waitForTimeout(3000 - inPeek.at);
    await emit(page, 'panel-layout', 'peek');
    await page.waitForSelector('.peek .orb-ring');
    assert.notEqual((await turned()).state, 'running');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('follows "panel-layout", "pinned-reanchor" and a pin switched off in the settings', async () => {
    const page = await openView(env, 'main', panelReplies({ list_tasks: { value: [TASKS[2]] } }));
    await page.waitForSelector('.orb-completed');

    // The bind test has already placed the window: the page only switches its view.
    await emit(page, 'panel-layout', 'peek');
    await page.waitForSelector('.peek');
    assert.equal((await calls(page, 'apply_panel_layout')).length, 0);
    assert.equal(await page.locator('.peek-title').textContent(), TASKS[2].title);
    assert.equal((await frameBox(page)).width, 360);
    await shot(page, 'panel-peek-pinned', { x: 320, y: 0, width: 400, height: 64 });

    await emit(page, 'pinned-reanchor', { side: 'top', along: 780, preview: false, x: 780, y: 0 });
    assert.deepEqual((await waitForCall(page, 'move_panel')).at(-1).args, { x: 780, y: 0 });

    await emit(page, 'panel-layout', 'expanded');
    await page.waitForSelector('.expanded');

    await setReply(page, 'get_settings', { value: settings({ alwaysOnTop: false, dockSide: 'left' }) });
    await emit(page, 'settings-changed', null);
    assert.deepEqual((await waitForCall(page, 'set_panel_pinned')).at(-1).args, { pinned: false });
    assert.deepEqual((await waitForCall(page, 'apply_panel_layout')).at(-1).args, { layout: 'expanded' });
    await page.waitForFunction(() => document.querySelector('.panel-frame.side-left'));
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('shows what the storage has to tell in the expanded panel, and clears it once it is over', async () => {
    const told = '任务数据库 /home/user/.cache/q/tasks.sqlite 在运行中被删除、移走或替换。';
    const page = await openView(env, 'main', panelReplies({
      list_tasks: { value: [TASKS[2]] },
      storage_info: { value: { defaultDirectory: '/d', activeDirectory: '/d', configuredDirectory: null, restartRequired: false, inboxProblems: [told] } },
    }));
    await emit(page, 'panel-layout', 'expanded');
    await page.waitForSelector('.expanded .panel-notice');
    assert.equal(await page.locator('.panel-notice').textContent(), told);
    await setReply(page, 'storage_info', { value: { defaultDirectory: '/d', activeDirectory: '/d', configuredDirectory: null, restartRequired: false } });
    await emit(page, 'settings-changed', null);
    await page.waitForFunction(() => !document.querySelector('.panel-notice'));
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('keeps the peek action legible in both themes, pinned or not', async () => {
    // Relative luminance contrast of the button's text against its own background.
    const contrast = (page) => page.locator('.peek-action').evaluate((b) => {
      const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
      const lum = (c) => {
        const [r, g, bl] = rgb(c).map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; });
        return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
      };
      const st = getComputedStyle(b);
      const [a, c] = [lum(st.color), lum(st.backgroundColor)].sort((x, y) => y - x);
      return (a + 0.05) / (c + 0.05);
    });
    for (const theme of ['light', 'dark']) {
      for (const alwaysOnTop of [true, false]) {
        const page = await openView(env, 'main', panelReplies({ list_tasks: { value: [TASKS[2]] }, get_settings: { value: settings({ settingsTheme: theme, alwaysOnTop }) } }));
        await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
        await emit(page, 'panel-layout', 'peek');
        await page.waitForSelector('.peek-action');
        const ratio = await contrast(page);
        assert.ok(ratio >= 4.5, `${theme}, pinned ${alwaysOnTop}: contrast ${ratio.toFixed(2)}`);
        if (theme === 'light' && alwaysOnTop) await shot(page, 'panel-peek-pinned-light', { x: 320, y: 0, width: 400, height: 64 });
        await page.closeAll();
      }
    }
  });

  it('pins the panel while a task runs when "autoPinWhileRunning" is on, and lets go after', async () => {
    const pinCalls = async (page) => (await calls(page, 'set_panel_pinned')).map((c) => c.args.pinned);
    const lastLayout = async (page) => (await calls(page, 'apply_panel_layout')).at(-1)?.args.layout;
    const autoPin = settings({ alwaysOnTop: false, autoPinWhileRunning: true });

    // A task starts and ends under the switch: pinned for its run, unpinned after, and the
    // result peeks in the unpinned form.
    let page = await openView(env, 'main', panelReplies({ get_settings: { value: autoPin } }));
    await waitForCall(page, 'list_tasks');
    await emit(page, 'tasks-updated', [task('r', 'running')]);
    assert.deepEqual((await waitForCall(page, 'set_panel_pinned')).map((c) => c.args), [{ pinned: true }]);
    await page.waitForFunction(() => document.querySelector('.panel-frame.pinned'));
    assert.equal(await lastLayout(page), 'pinned-collapsed');
    // Progress of the same run, and a second running task, change nothing.
    await emit(page, 'tasks-updated', [task('r', 'running', { summary: '第二步' }), task('s', 'running')]);
    await clickOrb(page);
    assert.equal(await lastLayout(page), 'pinned-expanded');
    await page.locator('button[aria-label="收起"]').click();
    await page.waitForSelector('.collapsed');
    await waitForApplied(page, 'pinned-collapsed');
    await emit(page, 'tasks-updated', [task('r', 'completed'), task('s', 'completed', { unread: false })]);
    await waitForCall(page, 'set_panel_pinned', 2);
    await page.waitForSelector('.peek');
    await waitForApplied(page, 'peek');
    assert.deepEqual(await pinCalls(page), [true, false]);
    const layouts = (await calls(page, 'apply_panel_layout')).map((c) => c.args.layout);
    assert.deepEqual(layouts.slice(-2), ['collapsed', 'peek'], 'unpinned back to the dock, then the peek');
    assert.equal(await page.locator('.panel-frame.pinned').count(), 0);
    assert.deepEqual(page.problems, []);
    await page.closeAll();

    // A run already going at start pins at once; switching the setting off releases the
    // pin although the task still runs; a refused pin call does not break the view.
    page = await openView(env, 'main', panelReplies({
      get_settings: { value: autoPin }, list_tasks: { value: [task('r', 'running')] },
      set_panel_pinned: [{ value: null }, { error: 'Command set_panel_pinned not found', kind: 'unknown_command' }],
    }));
    assert.deepEqual((await waitForCall(page, 'set_panel_pinned')).map((c) => c.args), [{ pinned: true }]);
    await setReply(page, 'get_settings', { value: settings({ alwaysOnTop: false, autoPinWhileRunning: false }) });
    await emit(page, 'settings-changed', null);
    await waitForCall(page, 'set_panel_pinned', 2);
    assert.deepEqual(await pinCalls(page), [true, false]);
    await page.waitForFunction(() => !document.querySelector('.panel-frame.pinned') && document.querySelector('.orb-working'));
    assert.deepEqual(page.problems, []);
    await page.closeAll();

    // Nothing to do when the switch is off, or when the pin switch already pins the panel.
    for (const over of [{ alwaysOnTop: false, autoPinWhileRunning: false }, { alwaysOnTop: true, autoPinWhileRunning: true }]) {
      page = await openView(env, 'main', panelReplies({ get_settings: { value: settings({ ...over, focusMode: true }) } }));
      await waitForCall(page, 'list_tasks');
      await emit(page, 'tasks-updated', [task('r', 'running')]);
      await emit(page, 'tasks-updated', [task('r', 'completed')]);
      await page.waitForTimeout(200);
      assert.deepEqual(await pinCalls(page), [], JSON.stringify(over));
      await page.closeAll();
    }
  });

  it('peeks at a newly finished task unless muted or in focus mode', async () => {
    const cases = [
      { name: 'plain', over: {}, peeks: true },
      { name: 'focus', over: { focusMode: true }, peeks: false },
      { name: 'muted', over: { mutedUntil: new Date(Date.now() + 3600e3).toISOString() }, peeks: false },
      { name: 'mute-expired', over: { mutedUntil: new Date(Date.now() - 60e3).toISOString() }, peeks: true },
    ];
    for (const c of cases) {
      const page = await openView(env, 'main', panelReplies({
        get_settings: { value: settings({ alwaysOnTop: false, dynamicIslandCompatible: true, ...c.over }) },
        list_tasks: { value: [task('r', 'running')] },
      }));
      await page.waitForSelector('.orb-working');
      await emit(page, 'tasks-updated', [task('r', 'completed', { title: '生成迁移脚本' })]);
      await page.waitForTimeout(300);
      if (c.peeks) await waitForApplied(page, 'peek');
      assert.equal(await page.locator('.peek').count(), c.peeks ? 1 : 0, c.name);
      if (c.peeks) assert.deepEqual((await calls(page, 'apply_panel_layout')).at(-1).args, { layout: 'peek' }, c.name);
      await page.closeAll();
    }
  });

  it('keeps a peek the pointer came to rest on after the window system once said it left', async () => {
    const page = await openView(env, 'main', panelReplies({
      get_settings: { value: settings({ alwaysOnTop: false, dynamicIslandCompatible: true }) },
      list_tasks: { value: [task('r', 'running')] },
    }));
    await page.waitForSelector('.orb-working');
    // The leave passed on after the panel menu closed; later the pointer comes back.
    await emit(page, 'panel-pointer', { over: false });
    await emit(page, 'tasks-updated', [task('r', 'completed', { title: '生成迁移脚本' })]);
    await waitForApplied(page, 'peek');
    const box = await frameBox(page);
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    // The peek is held for 6 s and then closes unless the pointer rests on it.
    await page.waitForTimeout(7000);
    assert.equal(await page.locator('.peek').count(), 1);
    assert.equal((await calls(page, 'apply_panel_layout')).at(-1).args.layout, 'peek');
    await page.closeAll();
  });

  it('closes a peek the window system says the pointer left, though a late enter of the page came after', async () => {
    const page = await openView(env, 'main', panelReplies({
      get_settings: { value: settings({ alwaysOnTop: false }) },
      list_tasks: { value: [task('r', 'running')] },
    }));
    await page.waitForSelector('.orb-working');
    const box = await frameBox(page);
    await page.mouse.move(box.x + 24, box.y + 24);
    await waitForApplied(page, 'peek');
    // Settled, the window system finds the pointer gone; the page's enter comes after.
    await emit(page, 'panel-pointer', { over: false });
    await page.evaluate(() => document.querySelector('.panel-frame').dispatchEvent(new MouseEvent('mouseenter')));
    await waitForApplied(page, 'collapsed');
    // Its word that the pointer is back opens the peek again.
    await emit(page, 'panel-pointer', { over: true });
    await waitForApplied(page, 'peek');
    await page.closeAll();
  });

  it('lets WebKit drag nothing out of the panel: the window manager moves it', async () => {
    const page = await openView(env, 'main', panelReplies({ list_tasks: { value: [task('r', 'running')] } }));
    await page.waitForSelector('.orb-working');
    const prevented = await page.evaluate(() => {
      const e = new DragEvent('dragstart', { bubbles: true, cancelable: true });
      document.querySelector('.panel-frame .orb').dispatchEvent(e);
      return e.defaultPrevented;
    });
    assert.equal(prevented, true);
    await page.closeAll();
  });

  it('shows the widgets from their commands, errors included', async () => {
    const page = await openView(env, 'main', panelReplies({
      list_tasks: { value: TASKS },
      widget_today_usage: { value: { date: '2025-06-03', inputTokens: 1834210, outputTokens: 212400, totalTokens: 2046610 } },
      widget_network: { value: {
        connectionType: 'wifi', status: 'internet', foreignReachable: true, reachableService: 'Google', latencyMs: 83,
        probes: [{ service: 'ChatGPT', reachable: false, latencyMs: null }, { service: 'Google', reachable: true, latencyMs: 83 }],
        checkedAt: '2025-06-03T14:05:09+08:00' } },
    }));
    await page.waitForSelector('.orb-working');
    await clickOrb(page);
    await page.locator('button[aria-label="小组件"]').click();
    await page.waitForSelector('.probe');
    await waitForApplied(page, 'pinned-widgets');
    assert.equal((await frameBox(page)).width, 800);
    assert.match(await page.locator('.card-usage').textContent(), /205 万 tokens.*输入 183 万.*输出 21\.2 万/);
    assert.match(await page.locator('.card-network').textContent(), /已联网.*Wi‑Fi.*ChatGPT不可达.*Google83 ms/);
    await shot(page, 'panel-widgets', { x: 110, y: 0, width: 820, height: 270 });

    await setReply(page, 'widget_today_usage', { error: '用量采集尚未就绪' });
    await emit(page, 'usage-updated', null);
    await page.waitForFunction(() => document.querySelector('.card-usage .card-error'));
    assert.equal(await page.locator('.card-usage .card-error').textContent(), '用量采集尚未就绪');
    await page.closeAll();
  });
});
