// The main panel against a recorded bridge: surface states, layouts, task actions, dragging
// (the pushed events are in panelEvents.test.mjs).
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, openView, setReply, shot, startBrowser, waitForCall } from './harness.mjs';
import { panelReplies, settings, task, TASKS } from './fixtures.mjs';
import { clickOrb, frameBox, waitForApplied } from './panelSupport.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

describe('collapsed panel', () => {
  it('shows the surface state derived from the task list', async () => {
    // Focus mode keeps the panel from peeking at each new result while the table runs.
    const page = await openView(env, 'main', panelReplies({ get_settings: { value: settings({ focusMode: true }) } }));
    const cases = [
      { name: 'idle', tasks: [], kind: 'idle' },
      // A cancelled newest task and a read failure never show.
      { name: 'idle-cancelled', tasks: [task('c', 'cancelled'), task('f', 'failed', { unread: false })], kind: 'idle' },
      { name: 'working', tasks: [task('w', 'waiting'), task('r', 'running'), task('d', 'completed')], kind: 'working' },
      { name: 'waiting', tasks: [task('w', 'waiting'), task('f', 'failed')], kind: 'waiting' },
      { name: 'failed', tasks: [task('f', 'failed'), task('d', 'completed')], kind: 'failed' },
      { name: 'completed-one', tasks: [task('d', 'completed'), task('o', 'completed', { unread: false })], kind: 'completed', text: '' },
      { name: 'completed-three', tasks: [task('a', 'completed'), task('b', 'completed'), task('c', 'completed')], kind: 'completed', text: '3' },
    ];
    for (const c of cases) {
      await emit(page, 'tasks-updated', c.tasks);
      const orb = page.locator('.panel-frame .orb');
      assert.equal(await orb.getAttribute('data-kind'), c.kind, c.name);
      if (c.text !== undefined) assert.equal((await orb.textContent()).trim(), c.text, c.name);
      const box = await frameBox(page);
      assert.deepEqual([box.width, box.height, box.x], [48, 48, 496], `${c.name}: 48 × 48 centred on the anchor`);
      await shot(page, `panel-collapsed-${c.name}`, { x: 480, y: 0, width: 80, height: 64 });
    }
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('keeps no endless animation running, so a resting panel costs no repaints', async () => {
    const page = await openView(env, 'main', panelReplies({ list_tasks: { value: [task('r', 'running')] } }));
    await page.waitForSelector('.orb-working');
    const endless = await page.evaluate(() =>
      document.getAnimations().filter((a) => a.effect.getComputedTiming().iterations === Infinity).length);
    assert.equal(endless, 0);
    await page.closeAll();
  });

  it('sits at its dock side and follows "dock-changed"', async () => {
    const page = await openView(env, 'main', panelReplies({ get_settings: { value: settings({ alwaysOnTop: false, dockSide: 'right' }) } }));
    await page.waitForFunction(() => document.querySelector('.panel-frame.side-right'));
    assert.equal((await frameBox(page)).x, 544 - 48);
    await emit(page, 'dock-changed', { side: 'left', along: 300, preview: false, x: 4, y: 300 });
    assert.equal((await frameBox(page)).x, 496);
    await page.closeAll();
  });
});

describe('layouts and actions', () => {
  it('expands pinned, renders tasks with unread marks, and wires the row actions', async () => {
    const page = await openView(env, 'main', panelReplies({
      list_tasks: { value: TASKS },
      open_task: [{ value: '在 Codex 中搜索「重构结算模块」即可找到这个对话。' }, { value: null }],
    }));
    await page.waitForSelector('.orb-working');
    await clickOrb(page);
    const prepared = await waitForCall(page, 'prepare_panel_layout');
    const applied = await waitForCall(page, 'apply_panel_layout');
    assert.deepEqual(prepared.at(-1).args, { layout: 'pinned-expanded' });
    assert.deepEqual(applied.at(-1).args, { layout: 'pinned-expanded' });
    const box = await frameBox(page);
    assert.deepEqual([box.x, box.width, box.height], [300, 440, 420]);

    assert.equal(await page.locator('.task').count(), TASKS.length);
    assert.equal(await page.locator('.task .unread-dot').count(), TASKS.filter((t) => t.unread).length);
    assert.match(await page.locator('.header-sub').textContent(), /1 个进行中 · 3 条未读/);
    await shot(page, 'panel-expanded-pinned', { x: 290, y: 0, width: 460, height: 420 });

    // The action button opens the task; a hint reply is shown to the user.
    await page.locator('.task[data-task-id="t-run"] .task-action').click();
    assert.deepEqual((await waitForCall(page, 'open_task')).at(-1).args, { taskId: 't-run' });
    await page.waitForSelector('.toast');
    assert.match(await page.locator('.toast').textContent(), /重构结算模块/);
    await shot(page, 'panel-expanded-hint', { x: 290, y: 0, width: 460, height: 420 });

    // Clicking an unread row marks it read; clicking a read row does not.
    await page.locator('.task[data-task-id="t-done"] .task-title').click();
    assert.deepEqual((await waitForCall(page, 'mark_read')).at(-1).args, { taskId: 't-done' });
    await page.locator('.task[data-task-id="t-old"] .task-title').click();
    assert.equal((await calls(page, 'mark_read')).length, 1);

    await page.locator('button[aria-label="全部标为已读"]').click();
    await waitForCall(page, 'mark_all_read');
    await emit(page, 'tasks-updated', TASKS.map((t) => ({ ...t, unread: false })));
    assert.equal(await page.locator('.task .unread-dot').count(), 0);

    await page.locator('button[aria-label="收起"]').click();
    await page.waitForSelector('.collapsed');
    await waitForApplied(page, 'pinned-collapsed');
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('renders outside text as text, never as markup', async () => {
    const evil = '<img src=x onerror="window.__pwned=1"><b>粗体</b>';
    const page = await openView(env, 'main', panelReplies({
      get_settings: { value: settings({ alwaysOnTop: false }) },
      list_tasks: { value: [task('x', 'completed', { title: evil, summary: evil, source: 'not-a-source', action: { label: '<i>看</i>' } })] },
    }));
    await page.waitForSelector('.orb-completed');
    await clickOrb(page);
    assert.deepEqual((await calls(page, 'apply_panel_layout')).at(-1).args, { layout: 'expanded' });
    assert.equal(await page.locator('.task-title').textContent(), evil);
    assert.equal(await page.locator('.task-summary').textContent(), evil);
    assert.equal(await page.locator('.task-action').textContent(), '<i>看</i>');
    assert.equal(await page.locator('.task img, .task b, .task i').count(), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    await page.closeAll();
  });

  it('shows an empty list invitingly and opens settings from the header', async () => {
    const page = await openView(env, 'main', panelReplies({ get_settings: { value: settings({ alwaysOnTop: false, settingsTheme: 'light' }) } }));
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await clickOrb(page);
    assert.match(await page.locator('.empty').textContent(), /还没有任务/);
    await shot(page, 'panel-expanded-empty-light', { x: 290, y: 0, width: 460, height: 420 });
    await page.locator('button[aria-label="设置"]').click();
    await waitForCall(page, 'open_settings');
    await page.closeAll();
  });

  it('opens the panel menu on right click and the latest task on double click', async () => {
    const page = await openView(env, 'main', panelReplies({ list_tasks: { value: TASKS } }));
    await page.waitForSelector('.orb-working');
    await page.locator('.orb').click({ button: 'right' });
    await waitForCall(page, 'popup_panel_menu');
    await page.locator('.orb').dblclick();
    await waitForCall(page, 'open_latest');
    await page.waitForTimeout(400);
    assert.equal(await page.locator('.expanded').count(), 0, 'a double click does not also expand');
    await page.closeAll();
  });

  it('does not open anything on double click when the setting says none', async () => {
    const page = await openView(env, 'main', panelReplies({ get_settings: { value: settings({ doubleClickAction: 'none' }) } }));
    await waitForCall(page, 'list_tasks');
    await page.locator('.orb').dblclick();
    await page.waitForTimeout(400);
    assert.equal((await calls(page, 'open_latest')).length, 0);
    await page.closeAll();
  });
});

describe('dragging, animated frames and the pinned glide', () => {
  it('shows the edge a dragged panel would dock at and settles it through dock_after_drag', async () => {
    const page = await openView(env, 'main', panelReplies({
      get_settings: { value: settings({ alwaysOnTop: false, dockSide: 'top' }) },
      preview_dock: [{ value: null }, { value: 'left' }],
      'plugin:window|outer_position': [{ value: { x: 900, y: 4 } }, { value: { x: 600, y: 200 } }, { value: { x: 40, y: 300 } }],
      dock_after_drag: { value: { side: 'left', along: 300, preview: false, x: 4, y: 300 } },
    }));
    await waitForCall(page, 'list_tasks');
    const orb = await page.locator('.orb').boundingBox();
    await page.mouse.move(orb.x + 24, orb.y + 24);
    await page.mouse.down();
    await page.mouse.move(orb.x + 40, orb.y + 30);
    await waitForCall(page, 'plugin:window|start_dragging');
    await page.waitForSelector('.panel-frame.dock-preview-left');
    assert.ok((await calls(page, 'preview_dock')).length >= 2);
    await shot(page, 'panel-drag-preview', { x: 480, y: 0, width: 80, height: 64 });
    // The pointer is back with the page: the drag is over.
    await page.mouse.up();
    assert.deepEqual((await waitForCall(page, 'dock_after_drag')).at(-1).args, {});
    await page.waitForSelector('.panel-frame.side-left:not(.dock-preview)');
    const polls = (await calls(page, 'preview_dock')).length;
    await page.waitForTimeout(400);
    assert.equal((await calls(page, 'preview_dock')).length, polls, 'no polling after the drag');
    assert.deepEqual(await page.evaluate(() => window.__QM_TIMERS__()), []);
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('drops a dragged task list back to the orb, and leaves a pinned panel to its pin', async () => {
    let page = await openView(env, 'main', panelReplies({
      get_settings: { value: settings({ alwaysOnTop: false }) }, list_tasks: { value: TASKS },
      dock_after_drag: { value: { side: 'right', along: 120, preview: false, x: 1868, y: 120 } },
    }));
    await page.waitForSelector('.orb-working');
    await clickOrb(page);
    const head = await page.locator('.panel-header .header-text').boundingBox();
    await page.mouse.move(head.x + 20, head.y + 10);
    await page.mouse.down();
    await page.mouse.move(head.x + 60, head.y + 30);
    await waitForCall(page, 'plugin:window|start_dragging');
    await page.mouse.up();
    await waitForCall(page, 'dock_after_drag');
    await page.waitForSelector('.panel-frame.layout-collapsed.side-right');
    await page.closeAll();

    page = await openView(env, 'main', panelReplies());
    await waitForCall(page, 'list_tasks');
    const orb = await page.locator('.orb').boundingBox();
    await page.mouse.move(orb.x + 24, orb.y + 24);
    await page.mouse.down();
    await page.mouse.move(orb.x + 40, orb.y + 30);
    await waitForCall(page, 'plugin:window|start_dragging');
    await page.mouse.up();
    await page.waitForTimeout(300);
    assert.equal((await calls(page, 'preview_dock')).length + (await calls(page, 'dock_after_drag')).length, 0);
    await page.closeAll();
  });

  it('grows and shrinks the window through intermediate frames before applying the layout', async () => {
    for (const pinned of [false, true]) {
      const page = await openView(env, 'main', panelReplies({ get_settings: { value: settings({ alwaysOnTop: pinned }) } }));
      await waitForCall(page, 'list_tasks');
      await clickOrb(page);
      const command = pinned ? 'resize_pinned_panel' : 'resize_panel_frame';
      const steps = (await calls(page, command)).map((c) => c.args);
      assert.ok(steps.length >= 1, `${command}: ${steps.length} frames`);
      for (const [i, st] of steps.entries()) {
        if (!pinned) assert.equal(st.pinned, false);
        if (i) assert.ok(st.width >= steps[i - 1].width && st.height >= steps[i - 1].height, 'growing');
      }
      assert.ok(steps.at(-1).width <= 440 && steps.at(-1).height <= 420);
      const order = (await calls(page)).map((c) => c.name).filter((n) => /layout|resize/.test(n));
      assert.equal(order[0], 'prepare_panel_layout', 'the backing is sized before the window grows');
      assert.equal(order.at(-1), 'apply_panel_layout');

      await page.locator('button[aria-label="收起"]').click();
      await waitForApplied(page, pinned ? 'pinned-collapsed' : 'collapsed');
      const shrink = (await calls(page, command)).slice(steps.length).map((c) => c.args);
      assert.ok(shrink.length >= 1 && shrink.at(-1).width < 440, `${command} shrinking`);
      for (const [i, st] of shrink.entries()) if (i) assert.ok(st.width <= shrink[i - 1].width, 'shrinking');
      assert.deepEqual(await page.evaluate(() => window.__QM_TIMERS__()), []);
      assert.equal(await page.evaluate(() => document.getAnimations().length), 0);
      await page.closeAll();
    }
  });

  it('glides to the pinned place when a running task pins the panel', async () => {
    const page = await openView(env, 'main', panelReplies({
      get_settings: { value: settings({ alwaysOnTop: false, autoPinWhileRunning: true }) },
      top_pin_target: { value: { side: 'top', along: 936, preview: false, x: 936, y: 0 } },
      'plugin:window|outer_position': { value: { x: 2400, y: 600 } },
      'plugin:window|scale_factor': { value: 2 },
    }));
    await waitForCall(page, 'list_tasks');
    await emit(page, 'tasks-updated', [task('r', 'running')]);
    assert.deepEqual((await waitForCall(page, 'top_pin_target')).at(-1).args, { layout: 'pinned-collapsed', dynamicIslandCompatible: false });
    await waitForApplied(page, 'pinned-collapsed');
    // Steps from the logical position (physical / scale) to the target; a busy machine may
    // draw fewer frames, never a step outside the way.
    const moves = (await calls(page, 'move_panel')).map((c) => c.args);
    assert.deepEqual(moves.at(-1), { x: 936, y: 0 });
    for (const [i, m] of moves.entries()) {
      assert.ok(m.x >= 936 && m.x <= 1200 && m.y >= 0 && m.y <= 300, JSON.stringify(m));
      if (i) assert.ok(m.x <= moves[i - 1].x && m.y <= moves[i - 1].y, 'always towards the target');
    }
    const names = (await calls(page)).map((c) => c.name);
    assert.ok(names.indexOf('set_panel_pinned') < names.indexOf('top_pin_target') && names.lastIndexOf('move_panel') < names.lastIndexOf('apply_panel_layout'));
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });

  it('opens the usage view from the usage widget', async () => {
    const page = await openView(env, 'main', panelReplies({
      widget_today_usage: { value: { date: '2025-06-03', inputTokens: 1834210, outputTokens: 212400, totalTokens: 2046610 } },
    }));
    await waitForCall(page, 'list_tasks');
    await clickOrb(page);
    await page.locator('button[aria-label="小组件"]').click();
    await page.waitForSelector('.card-usage .big-number');
    await page.locator('.card-usage').click();
    await waitForCall(page, 'open_settings');
    const emitted = (await waitForCall(page, 'emit')).map((c) => c.args);
    assert.deepEqual(emitted.at(-1), { event: 'settings-open-section', payload: 'usage' });
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});

describe('a back end without some commands', () => {
  const missing = (name) => ({ error: `Command ${name} not found`, kind: 'unknown_command' });

  it('keeps the panel usable and says "not available" instead of the dispatcher text', async () => {
    // No layout commands: the panel stays in the frame the window really has.
    let page = await openView(env, 'main', panelReplies({
      list_tasks: { value: TASKS }, prepare_panel_layout: missing('prepare_panel_layout'), apply_panel_layout: missing('apply_panel_layout'),
    }));
    await page.waitForSelector('.orb-working');
    await page.locator('.panel-frame .orb').click();
    await waitForCall(page, 'prepare_panel_layout');
    await page.waitForTimeout(100);
    assert.equal(await page.locator('.panel-frame').getAttribute('data-layout'), 'pinned-collapsed');
    assert.equal((await frameBox(page)).width, 48);
    assert.deepEqual(page.problems, []);
    await page.closeAll();

    // Layouts work, the task, settings and widget commands do not.
    page = await openView(env, 'main', panelReplies({
      list_tasks: { value: TASKS },
      open_task: missing('open_task'), open_settings: missing('open_settings'), mark_read: missing('mark_read'),
      widget_today_usage: missing('widget_today_usage'), widget_network: missing('widget_network'),
    }));
    await page.waitForSelector('.orb-working');
    await clickOrb(page);
    await page.locator('.task[data-task-id="t-wait"] .task-action').click();
    await page.waitForSelector('.toast-error');
    assert.equal(await page.locator('.toast').textContent(), '此功能暂不可用');
    await page.locator('.task[data-task-id="t-done"] .task-title').click();
    await waitForCall(page, 'mark_read');
    assert.equal(await page.locator('.task').count(), TASKS.length);
    await page.locator('button[aria-label="小组件"]').click();
    await page.waitForFunction(() => document.querySelectorAll('.card-error').length === 2);
    assert.deepEqual(await page.locator('.card-error').allTextContents(), ['此功能暂不可用', '此功能暂不可用']);
    assert.equal(await page.locator('.card-tasks .count b').first().textContent(), '1');
    await shot(page, 'panel-widgets-missing-commands', { x: 110, y: 0, width: 820, height: 270 });
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});
