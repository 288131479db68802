// What every browser test of the built page shares: the static server, Debian's Chromium, and a
// page with the contract-checking fake native side.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeNative } from './fakeNative.js';
import { startServer } from './server.mjs';

const dist = fileURLToPath(new URL('../dist', import.meta.url));
const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';
const contract = JSON.parse(
  readFileSync(new URL('../../contract/bridge-contract.json', import.meta.url), 'utf8'),
);
// $QUORVY_SCREENSHOTS/browser, else the build's folder for these tests, else e2e/screenshots.
export const SCREENSHOTS = process.env.QUORVY_SCREENSHOTS
  ? `${process.env.QUORVY_SCREENSHOTS}/browser`
  : (process.env.QUORVY_WEB_ARTIFACTS
    ? `${process.env.QUORVY_WEB_ARTIFACTS}/screenshots`
    : fileURLToPath(new URL('./screenshots', import.meta.url)));

// The web application address the fake native side is configured with; no build of the page
// knows it.
export const WEB_APP_URL = 'https://sign-in.quorvy.test';

export function useBrowser() {
  const shared = {};
  before(async () => {
    assert.ok(existsSync(`${dist}/index.html`), 'dist/index.html is missing: run `npm run build` first');
    assert.ok(existsSync(CHROMIUM), `${CHROMIUM} is missing: install Debian's chromium`);
    mkdirSync(SCREENSHOTS, { recursive: true });
    shared.server = await startServer(dist);
    shared.browser = await chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--headless',
        '--no-sandbox',
        '--disable-gpu',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
        '--no-first-run',
      ],
    });
  });
  after(async () => {
    await shared.browser?.close();
    await shared.server?.close();
  });

  // Opens a page at `route` with the fake native side; `finish` asserts that nothing broke the
  // contract or logged an error, and closes the page.
  async function openPage(route, { signedIn = true, answers = {}, failures = {}, held = [] } = {}) {
    const context = await shared.browser.newContext({ viewport: { width: 900, height: 700 } });
    await context.addInitScript(installFakeNative, {
      contract,
      signedIn,
      webAppUrl: WEB_APP_URL,
      answers,
      failures,
      held,
    });
    const page = await context.newPage();
    const problems = [];
    page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'error') problems.push(`console: ${message.text()}`);
    });
    await page.goto(`${shared.server.origin}${route}`);
    const finish = async () => {
      const violations = await page.evaluate(() => window.__fakeNative.state.violations);
      await context.close();
      assert.deepEqual(violations, [], 'the page broke the contract');
      assert.deepEqual(problems, []);
    };
    return { page, finish, origin: shared.server.origin };
  }
  return { openPage };
}

export const calls = (page, name) => page.evaluate((n) => window.__fakeNative.calls(n), name);
export const emit = (page, name, payload) =>
  page.evaluate(([n, p]) => window.__fakeNative.emit(n, p), [name, payload]);
export const heading = (page, name) => page.getByRole('heading', { name, exact: true });
export const shot = (page, name) => page.screenshot({ path: `${SCREENSHOTS}/${name}.png`, fullPage: true });
