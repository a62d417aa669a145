// Shared set-up of the browser tests: one headless Chromium per test file, dist/ served on
// 127.0.0.1, and a page per test with the recorded bridge and the window's start script.
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { afterEach } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from '../scripts/serve.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const ARTIFACTS = join(here, '..', 'artifacts');
const DIST = join(here, '..', '..', 'dist');
const BRIDGE = join(here, 'recorded-bridge.js');

export async function startBrowser() {
  mkdirSync(ARTIFACTS, { recursive: true });
  const profile = mkdtempSync(join(tmpdir(), 'qm-chromium-'));
  const server = await startServer(DIST);
  let browser;
  try {
    // A persistent context is how the driver takes a fresh --user-data-dir of our own.
    browser = await chromium.launchPersistentContext(profile, {
      executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
      headless: true,
      viewport: { width: 1040, height: 420 },
      deviceScaleFactor: 1,
      timeout: 30000,
      args: [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
      ],
    });
  } catch (err) {
    await server.close();
    throw err;
  }
  return {
    browser,
    url: server.url,
    async close() {
      await browser.close();
      await server.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The pages the running test opened. After every test of every file that uses this
// harness, each must have kept `page.problems` empty (a test may check it earlier too);
// pages the test left open are closed.
const testPages = new Set();
afterEach(async () => {
  const pages = [...testPages];
  testPages.clear();
  const problems = pages.flatMap((p) => p.problems.map((x) => `${p.windowLabel}: ${x}`));
  await Promise.all(pages.map((p) => (p.isClosed() ? null : p.close())));
  assert.deepEqual(problems, [], 'the test\'s pages reported page errors or CSP violations');
});

// Opens the page of one window with recorded replies. Collects page errors and CSP
// violations in `page.problems`, which every test expects to stay empty (checked after
// every test, above).
export async function openView(env, label, replies, { width, height, theme } = {}) {
  const page = await env.browser.newPage();
  page.windowLabel = label;
  testPages.add(page);
  await page.setViewportSize({ width: width ?? 1040, height: height ?? 420 });
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') page.problems.push(`console: ${m.text()}`); });
  const start = `window.__QUILLMOTH_WINDOW__=${JSON.stringify(label)};` +
    (theme ? `window.__QUILLMOTH_SETTINGS_THEME__=${JSON.stringify(theme)};` : '') +
    `window.__QM_REPLIES__=${JSON.stringify(replies)};`;
  await page.addInitScript({ content: start });
  await page.addInitScript({ path: BRIDGE });
  await page.goto(`${env.url}/index.html?window=${label}`);
  await page.evaluate(() => document.fonts.ready);
  page.closeAll = () => page.close();
  return page;
}

export const calls = (page, name) =>
  page.evaluate((n) => window.__QM_CALLS__.filter((c) => !n || c.name === n), name);

export const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__QM_EMIT__(e, p), [event, payload]);

export const setReply = (page, name, reply) => page.evaluate(([n, r]) => window.__QM_SET_REPLY__(n, r), [name, reply]);

// Holds the calls of a command from now on, unanswered, until `release` answers them.
export const hold = (page, name) => page.evaluate((n) => window.__QM_HOLD__(n), name);
export const release = (page, name) => page.evaluate((n) => window.__QM_RELEASE__(n), name);

// Waits until a command was called (n times), returns its calls.
export async function waitForCall(page, name, n = 1) {
  await page.waitForFunction(([nm, k]) => window.__QM_CALLS__.filter((c) => c.name === nm).length >= k, [name, n], { timeout: 15000 });
  return calls(page, name);
}

// Screenshot over a desktop-like backdrop so the transparent panel reads as it would on screen.
export async function shot(page, name, clip) {
  await page.evaluate(() => {
    document.documentElement.style.background = 'linear-gradient(135deg, #4a5a78 0%, #7d6f8c 55%, #c59b7c 100%)';
  });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`), clip });
  await page.evaluate(() => { document.documentElement.style.background = ''; });
}
