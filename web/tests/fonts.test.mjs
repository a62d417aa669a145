// The bundled face draws the Chinese the back end sends, not only the page's own: texts
// that come in as events or replies (a HUD stage, a nickname, a session title) must not
// fall back to another typeface, or to boxes where the system has no CJK font.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { emit, openView, startBrowser } from './harness.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

// The fonts the engine drew a node's text with (family names of the font files).
async function fontsOf(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument');
  const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
  const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
  await cdp.detach();
  return fonts;
}

describe('bundled font', () => {
  it('draws text from outside the page in the bundled face only', async () => {
    const page = await openView(env, 'voice-hud', { voice_get_state: { value: { sessionId: 0, phase: 'idle' } } }, { width: 456, height: 98 });
    // Characters from the back end's tables, a nickname and rarer ones a session title may hold.
    const samples = ['聆听中', '小蛾', '无法创建缓存目录：权限不够', '麒麟鳜鳝彧璇'];
    for (const text of samples) {
      await emit(page, 'voice-state-changed', { sessionId: 4, phase: 'resultPreview', text, message: null, subStage: null, startedAtMs: null, durationMs: null });
      await page.waitForFunction((t) => document.querySelector('[data-key="text"]')?.textContent === t, text);
      await page.evaluate(() => document.fonts.ready);
      const fonts = await fontsOf(page, '[data-key="text"]');
      const names = fonts.map((f) => `${f.familyName} (${f.isCustomFont ? 'bundled' : 'system'}, ${f.glyphCount})`);
      assert.ok(fonts.length > 0 && fonts.every((f) => f.isCustomFont), `${text}: ${names.join(', ')}`);
    }
    assert.deepEqual(page.problems, []);
  });
});
