// The interface face (src/ui-font, made by scripts/ui_font.py) holds every character of the
// page's own texts, so a view of fixed texts draws from it alone instead of from a face per
// slice; a text that gains a character without the face made again falls back to the slices.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openView, startBrowser } from './harness.mjs';

const web = join(dirname(fileURLToPath(import.meta.url)), '..');

function parseRanges(text) {
  return text.split(',').map((part) => {
    const [a, b] = part.trim().replace(/^u\+/i, '').split('-');
    return [parseInt(a, 16), parseInt(b ?? a, 16)];
  });
}
const within = (ranges, cp) => ranges.some(([a, b]) => cp >= a && cp <= b);
const uiCss = readFileSync(join(web, 'src/ui-font/ui-font.css'), 'utf8');
const uiRanges = parseRanges(uiCss.match(/unicode-range:\s*([^;]+);/)[1]);
// Characters whose slice lacks the glyph, as the script found them.
const absent = new Set([...(uiCss.match(/In no slice[^:]*:([^*]*)\*/)?.[1] ?? '').matchAll(/U\+([0-9A-F]+)/g)].map((m) => parseInt(m[1], 16)));

function sourceFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? sourceFiles(join(dir, e.name)) : e.name.endsWith('.ts') ? [join(dir, e.name)] : []);
}

describe('interface face', () => {
  it('holds every character of the page\'s own texts that the slices have', () => {
    const slices = [...readFileSync(join(web, 'src/fonts.css'), 'utf8').matchAll(/unicode-range:\s*([^;]+);/g)]
      .map((m) => parseRanges(m[1]));
    const text = [...sourceFiles(join(web, 'src')), join(web, 'index.html')].map((f) => readFileSync(f, 'utf8')).join('');
    const missing = [...new Set(text)].filter((ch) => {
      const cp = ch.codePointAt(0);
      return cp > 0xff && slices.some((r) => within(r, cp)) && !within(uiRanges, cp) && !absent.has(cp);
    });
    assert.deepEqual(missing, [], 'run scripts/ui_font.py and commit src/ui-font');
  });

  describe('in the browser', () => {
    let env;
    before(async () => { env = await startBrowser(); });
    after(async () => { await env.close(); });

    it('draws the menu from the interface face and the Latin slice only', async () => {
      const page = await openView(env, 'panel-menu', { get_settings: { value: null } }, { width: 260, height: 401 });
      await page.waitForSelector('.menu-item');
      await page.evaluate(() => document.fonts.ready);
      const loaded = await page.evaluate(() =>
        [...document.fonts].filter((f) => f.family.includes('Quillmoth Sans') && f.status !== 'unloaded').map((f) => f.unicodeRange));
      const isUi = (range) => {
        const r = parseRanges(range);
        return r.length === uiRanges.length && r.every(([a, b], i) => a === uiRanges[i][0] && b === uiRanges[i][1]);
      };
      assert.equal(loaded.filter(isUi).length, 1, 'the interface face drew the labels');
      const others = loaded.filter((r) => !isUi(r));
      assert.ok(others.every((r) => within(parseRanges(r), 0x41)), `slices loaded besides the Latin one: ${others.length}`);
    });

    // The font rules of the style sheet, in order, as a view that keeps every slice has them.
    const faceRules = (page) => page.evaluate(() => [...document.styleSheets].flatMap((s) => [...s.cssRules])
      .filter((r) => r instanceof CSSFontFaceRule).map((r) => r.cssText));

    it('puts the slices back in their places before the menu shows a failure from outside', async () => {
      const message = '登录服务暂不可用：麒麟鳜';
      const hud = await openView(env, 'voice-hud', { voice_get_state: { value: { sessionId: 0, phase: 'idle' } } }, { width: 456, height: 98 });
      const full = await faceRules(hud);
      const page = await openView(env, 'panel-menu', { get_settings: { value: null }, open_login: { error: message } }, { width: 260, height: 401 });
      await page.waitForSelector('.menu-item');
      assert.equal((await faceRules(page)).length, 2, 'the menu holds all but the Latin slice and the interface face');
      await page.locator('[data-action="login"]').click();
      await page.waitForSelector('[data-action="login"] .menu-error');
      assert.equal(await page.locator('.menu-error').textContent(), message);
      assert.deepEqual(await faceRules(page), full);
      await page.evaluate(() => document.fonts.ready);
      const used = await page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').length);
      assert.ok(used > 2, `the failure's characters drew from their slices (${used} faces loaded)`);
    });
  });
});
