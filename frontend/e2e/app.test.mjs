// The built page in a real browser: deep routes survive a reload, guards redirect, and a browser
// sign-in completes through the native event, all under the program's content-security policy.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { installFakeNative } from './fakeNative.js';
import { startServer } from './server.mjs';

const dist = fileURLToPath(new URL('../dist', import.meta.url));
const CHROMIUM = process.env.CHROMIUM_PATH ?? '/usr/bin/chromium';

let server;
let browser;

before(async () => {
  assert.ok(existsSync(`${dist}/index.html`), 'dist/index.html is missing: run `npm run build` first');
  server = await startServer(dist);
  browser = await chromium.launch({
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
  await browser?.close();
  await server?.close();
});

// The web application address the fake native side is configured with; no build of the page
// knows it.
const WEB_APP_URL = 'https://sign-in.quorvy.test';

async function openPage({ signedIn }) {
  const context = await browser.newContext();
  await context.addInitScript(installFakeNative, { signedIn, webAppUrl: WEB_APP_URL });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  return { page, problems, close: () => context.close() };
}

const heading = (page, name) => page.getByRole('heading', { name, exact: true });

describe('built page', () => {
  it('shows the dashboard again after a reload at /dashboard', async () => {
    const { page, problems, close } = await openPage({ signedIn: true });
    await page.goto(`${server.origin}/dashboard`);
    await heading(page, 'Dashboard').waitFor();
    await page.reload();
    await heading(page, 'Dashboard').waitFor();
    assert.equal(new URL(page.url()).pathname, '/dashboard');

    await page.goto(`${server.origin}/settings`);
    await heading(page, 'Settings').waitFor();
    assert.deepEqual(problems, []);
    await close();
  });

  it('sends a signed-out visitor of a deep route to the sign-in screen', async () => {
    const { page, problems, close } = await openPage({ signedIn: false });
    await page.goto(`${server.origin}/settings`);
    await page.getByRole('button', { name: 'Sign in with Browser' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/auth');
    assert.deepEqual(problems, []);
    await close();
  });

  it('completes a browser sign-in when the callback event arrives', async () => {
    const { page, problems, close } = await openPage({ signedIn: false });
    await page.goto(`${server.origin}/auth`);
    await page.getByRole('button', { name: 'Sign in with Browser' }).click();
    await page.getByText('Waiting for Authentication...').waitFor();

    const opened = await page.evaluate(() => window.__fakeNative.state.opened);
    assert.equal(opened.length, 1);
    const signInUrl = new URL(opened[0]);
    assert.equal(signInUrl.origin, WEB_APP_URL);
    assert.equal(signInUrl.pathname, '/desktop-auth');
    assert.equal(signInUrl.searchParams.get('code_challenge'), 'c'.repeat(43));
    const state = signInUrl.searchParams.get('state');

    await page.evaluate((s) => window.__fakeNative.emit('auth_callback', { code: 'abc', state: s }), state);
    await heading(page, 'Dashboard').waitFor();
    const exchange = await page.evaluate(() =>
      window.__fakeNative.state.calls.filter((c) => c.name === 'exchange_code').map((c) => c.args),
    );
    assert.deepEqual(exchange, [{ request: { code: 'abc', code_verifier: 'v'.repeat(43), state } }]);
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);
    assert.deepEqual(problems, []);
    await close();
  });
});
