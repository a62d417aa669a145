// Helpers of the panel's browser tests (panel.test.mjs, panelEvents.test.mjs).
export const frameBox = (page) => page.locator('.panel-frame').boundingBox();

// Waits until the last layout the page applied is `layout` (frames animate before it).
export const waitForApplied = (page, layout) => page.waitForFunction(
  (l) => window.__QM_CALLS__.filter((c) => c.name === 'apply_panel_layout').at(-1)?.args.layout === l, layout, { timeout: 5000 });

export async function clickOrb(page) {
  await page.locator('.panel-frame .orb').first().click();
  await page.waitForSelector('.expanded');
  await page.waitForFunction(() => window.__QM_CALLS__.some((c) => c.name === 'apply_panel_layout' && /expanded/.test(c.args.layout)));
}
