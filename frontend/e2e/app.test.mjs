// The built page in a real browser: deep routes survive a reload, guards redirect, and a browser
// sign-in completes through the native event, all under the program's content-security policy.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { WEB_APP_URL, calls, emit, heading, useBrowser } from './harness.mjs';

const { openPage } = useBrowser();

describe('built page', () => {
  it('shows the dashboard again after a reload at /dashboard', async () => {
    const { page, finish, origin } = await openPage('/dashboard');
    await heading(page, 'Dashboard').waitFor();
    await page.reload();
    await heading(page, 'Dashboard').waitFor();
    assert.equal(new URL(page.url()).pathname, '/dashboard');

    await page.goto(`${origin}/bulk-upload`);
    await heading(page, 'Bulk Upload').waitFor();
    await finish();
  });

  it('sends a signed-out visitor of a deep route to the sign-in screen', async () => {
    const { page, finish } = await openPage('/settings', { signedIn: false });
    await page.getByRole('button', { name: 'Sign in with Browser' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/auth');
    await finish();
  });

  it('completes a browser sign-in when the callback event arrives', async () => {
    const { page, finish } = await openPage('/auth', { signedIn: false });
    await page.getByRole('button', { name: 'Sign in with Browser' }).click();
    await page.getByText('Waiting for Authentication...').waitFor();

    const opened = await page.evaluate(() => window.__fakeNative.state.opened);
    assert.equal(opened.length, 1);
    const signInUrl = new URL(opened[0]);
    assert.equal(signInUrl.origin, WEB_APP_URL);
    assert.equal(signInUrl.pathname, '/desktop-auth');
    assert.equal(signInUrl.searchParams.get('code_challenge'), 'c'.repeat(43));
    const state = signInUrl.searchParams.get('state');

    await emit(page, 'auth_callback', { code: 'abc', state });
    await heading(page, 'Dashboard').waitFor();
    assert.deepEqual(await calls(page, 'exchange_code'), [
      { request: { code: 'abc', code_verifier: 'v'.repeat(43), state } },
    ]);
    assert.equal(await page.evaluate(() => sessionStorage.length), 0);
    await finish();
  });
});
