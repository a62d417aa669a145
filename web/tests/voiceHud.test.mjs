// The voice HUD view against a recorded bridge: every phase it shows, the level meter,
// cancel and copy, and outside text kept as text.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { calls, emit, openView, shot, startBrowser, waitForCall } from './harness.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

const idle = { sessionId: 0, phase: 'idle', subStage: null, startedAtMs: null, message: null, text: null, durationMs: null };
const snap = (over) => ({ ...idle, sessionId: 4, ...over });

async function openHud(width = 296, height = 72) {
  return openView(env, 'voice-hud', { voice_get_state: { value: idle } }, { width, height });
}
const clockSeconds = (text) => { const [m, s] = text.split(':').map(Number); return m * 60 + s; };
const clockText = (seconds) => `${Math.floor(seconds / 60)}:${String(seconds % 60).padStart(2, '0')}`;
const phase = (page) => page.locator('.voice-hud').getAttribute('data-phase');

describe('voice HUD', () => {
  it('follows recording with its level, processing with cancel, and the endings', async () => {
    const page = await openHud();
    await waitForCall(page, 'voice_get_state');
    const startedAtMs = Date.now() - 3000;
    await emit(page, 'voice-state-changed', snap({ phase: 'recording', subStage: '聆听中', startedAtMs }));
    await page.waitForSelector('[data-key="meter"]');
    await emit(page, 'voice-level', { level: 0.9, peak: 1 });
    const middle = await page.locator('.voice-bar').nth(4).evaluate((e) => parseInt(e.style.height, 10));
    assert.ok(middle > 60, `middle bar at ${middle}%`);
    assert.equal(await page.locator('[data-key="stage"]').textContent(), '聆听中');
    // The clock counts from the recording's start: at least the 3 s before it was shown,
    // at most what has passed since (a busy machine may take seconds to get here).
    const shown = await page.locator('[data-key="clock"]').textContent();
    assert.match(shown, /^\d+:\d\d$/);
    const seconds = clockSeconds(shown);
    assert.ok(seconds >= 3 && seconds <= (Date.now() - startedAtMs) / 1000, `clock at ${shown}`);
    // It keeps counting, a second at a time.
    const next = clockText(seconds + 1);
    await page.waitForFunction((t) => document.querySelector('[data-key="clock"]')?.textContent === t, next, { timeout: 2500 });
    await shot(page, 'voice-hud-recording');

    await emit(page, 'voice-state-changed', snap({ phase: 'processing', subStage: '整理中…' }));
    await page.locator('[data-key="cancel"]').click();
    const cancel = await waitForCall(page, 'voice_cancel');
    assert.deepEqual(cancel[0].args, { sessionId: 4 });
    await shot(page, 'voice-hud-processing');

    for (const [p, message] of [['done', '已输入'], ['copiedFallback', '已复制，按 Ctrl+V 粘贴'], ['error', '语音识别失败（HTTP 500）']]) {
      await emit(page, 'voice-state-changed', snap({ phase: p, message }));
      assert.equal(await phase(page), p);
      assert.equal(await page.locator('[data-key="message"]').textContent(), message);
    }
    await emit(page, 'voice-state-changed', snap({ phase: 'idle' }));
    assert.equal(await page.locator('.voice-hud').textContent(), '');
    assert.deepEqual(page.problems, []);
  });

  it('offers the previewed text for copying, as text', async () => {
    const page = await openHud(456, 98);
    const text = '<img src=x onerror="window.__x=1"> 你好世界';
    await emit(page, 'voice-state-changed', snap({ phase: 'resultPreview', text, message: '点击右侧图标一键复制' }));
    assert.equal(await page.locator('[data-key="text"]').textContent(), text);
    await shot(page, 'voice-hud-preview');
    await page.locator('[data-key="copy"]').click();
    const copy = await waitForCall(page, 'voice_copy_and_dismiss');
    assert.deepEqual(copy[0].args, { text });
    assert.equal(await page.evaluate(() => window.__x), undefined);
    assert.equal((await calls(page, 'voice_copy_and_dismiss')).length, 1);
    await page.locator('[data-key="dismiss"]').click();
    await waitForCall(page, 'voice_dismiss_hud');
    assert.deepEqual(page.problems, []);
  });
});
