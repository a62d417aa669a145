// The usage view's share image: saved as PNG bytes through the back end, a failed save's
// message, and the folder it was saved to.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { ARTIFACTS, calls, openView, shot, startBrowser, waitForCall } from './harness.mjs';
import { currentMonth, monthRows, PRICING, settingsReplies } from './fixtures.mjs';

let env;
before(async () => { env = await startBrowser(); });
after(async () => { await env.close(); });

describe('usage share image', () => {
  it('saves the share image as PNG bytes and offers to open its folder', async () => {
    const month = currentMonth();
    const saved = `/home/user/Downloads/quillmoth-usage-${month} (2).png`;
    const page = await openView(env, 'settings', settingsReplies({
      priced_usage_months: { value: { rows: monthRows(month), pricing: PRICING } },
      save_usage_share_image: [{ error: '无法保存分享图片：No space left on device' }, { value: saved }],
    }), { width: 960, height: 700 });
    await page.locator('[data-section="usage"]').click();
    await page.waitForSelector('[data-table="days"]');
    await page.locator('[data-key="share"]').click();
    await page.waitForSelector('[data-key="shareError"]');
    assert.equal(await page.locator('[data-key="shareError"]').textContent(), '无法保存分享图片：No space left on device');

    await page.locator('[data-key="share"]').click();
    await page.waitForSelector('[data-key="sharePath"]');
    assert.equal(await page.locator('[data-key="sharePath"]').textContent(), saved);
    // Narrowed, the path breaks only between words: after a separator, a blank or a dash,
    // never inside a name ("….pn/g").
    const lineEnds = await page.locator('[data-key="sharePath"]').evaluate((el) => {
      el.style.width = '150px';
      const ends = new Map();
      for (const node of el.childNodes) {
        if (node.nodeType !== Node.TEXT_NODE) continue;
        for (let i = 0; i < node.length; i++) {
          const r = document.createRange();
          r.setStart(node, i);
          r.setEnd(node, i + 1);
          const rect = r.getClientRects()[0];
          if (rect) ends.set(Math.round(rect.top), node.data[i]);
        }
      }
      return [...ends.values()];
    });
    assert.ok(lineEnds.length > 2, `wrapped to ${lineEnds.length} lines`);
    assert.ok(lineEnds.slice(0, -1).every((c) => '/ -'.includes(c)), JSON.stringify(lineEnds));
    const call = (await calls(page, 'save_usage_share_image')).at(-1).args;
    assert.equal(call.fileName, `quillmoth-usage-${month}.png`);
    assert.deepEqual(call.bytes.slice(0, 8), [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.ok(call.bytes.length > 10000 && call.bytes.length <= 12582912, `${call.bytes.length} bytes`);
    // The image as saved, for a look.
    writeFileSync(join(ARTIFACTS, 'usage-share-image.png'), Buffer.from(call.bytes));
    await shot(page, 'usage-share-saved');

    await page.locator('[data-key="revealShare"]').click();
    assert.deepEqual((await waitForCall(page, 'plugin:opener|reveal_item_in_dir')).at(-1).args, { paths: [saved] });
    assert.deepEqual(page.problems, []);
    await page.closeAll();
  });
});
