// The browser sign-in from end to end: the real program, offscreen, against the dev service.
// The page's "Sign in with Browser" opens the sign-in address through xdg-open (a stand-in that
// writes it down), the test plays the browser on the dev service's sign-in form, and the
// callback address reaches the running program through a second start of the program, which
// hands it over and ends. The program must end up signed in without a secret in its logs.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  attachToPage,
  consoleText,
  endSuite,
  Fatal,
  keepEvidence as keepEvidenceIn,
  makeHome,
  paths,
  prepareSuite,
  randomHex,
  readCredential,
  readSetting,
  startDebuggableProgram,
  startDevService,
  startProgram,
  waitFor,
} from './harness.mjs';

const SEEDED_USER = {
  id: 'user-alice',
  email: 'alice@example.test',
  name: 'Alice Archer',
  account_id: 'acct-demo',
  account_name: 'Harbour & Finch Accountants',
};
const PASSWORD = 'alice-dev-password';

const evidenceDir = join(paths.artifacts, 'sign_in');
const base64url = (bytes) => Buffer.from(bytes).toString('base64url');

describe('browser sign-in', { timeout: 280_000 }, () => {
  // Not the built-in test value, so that a request carrying it proves config.json was read.
  const desktopSecret = randomHex(16);
  let service;
  let home;
  let program;
  let page;

  before(async () => {
    prepareSuite(evidenceDir);
    service = await startDevService(desktopSecret);
    home = makeHome({
      apiBaseUrl: `${service.origin}/v2`,
      webAppUrl: service.origin,
      desktopSecret,
    });
    let debugPort;
    ({ program, debugPort } = await startDebuggableProgram(home));
    try {
      page = await attachToPage(debugPort, program);
    } catch (error) {
      await keepEvidence();
      throw error;
    }
  });

  after(() => endSuite({ page, program, service, home }));

  it('signs in through the sign-in page and the deep link of a second start', async (t) => {
    const started = Date.now();
    const step = (name) => t.diagnostic(`${((Date.now() - started) / 1000).toFixed(1)} s: ${name}`);
    try {
      await waitFor(
        'the sign-in screen',
        async () => (await page.snapshot()).text.includes('Sign in with Browser') || false,
        { timeoutMs: 60_000 },
      );
      step('sign-in screen shown');

      await page.clickButton('Sign in with Browser');
      const opened = await waitFor('the sign-in address to be opened', async () => {
        const shown = await page.snapshot();
        const failure = shown.alerts.find((a) => a.startsWith('Sign In Error'));
        if (failure) throw new Fatal(`the page shows: ${failure}`);
        return home.openedUrls()[0];
      });
      step('browser asked to open the sign-in page');

      // The page asks for the web application's /desktop-auth with the proof key's challenge and
      // its state, and keeps the verifier and the state for the callback.
      const signInUrl = new URL(opened);
      // The address is config.json's webAppUrl (the dev service on a port of this run), not a
      // value the page was built with.
      assert.equal(signInUrl.origin, service.origin);
      assert.equal(signInUrl.pathname, '/desktop-auth');
      const challenge = signInUrl.searchParams.get('code_challenge');
      const state = signInUrl.searchParams.get('state');
      assert.match(challenge, /^[A-Za-z0-9_-]{43}$/);
      assert.match(state, /^[A-Za-z0-9_-]{22}$/);
      const kept = await page.evaluate(`({
        verifier: sessionStorage.getItem('pkce_code_verifier'),
        state: sessionStorage.getItem('pkce_state'),
      })`);
      assert.equal(kept.state, state);
      assert.match(kept.verifier, /^[A-Za-z0-9_-]{43}$/);
      const digest = createHash('sha256').update(kept.verifier, 'ascii').digest();
      assert.equal(base64url(digest), challenge);
      assert.ok((await page.snapshot()).text.includes('Waiting for Authentication...'));

      // The browser's part.
      const formPage = await fetch(signInUrl);
      assert.equal(formPage.status, 200, await formPage.text());
      const submitted = await fetch(new URL('/desktop-auth', service.origin), {
        method: 'POST',
        redirect: 'manual',
        headers: { 'content-type': 'application/x-www-form-urlencoded' },
        body: new URLSearchParams({
          code_challenge: challenge,
          state,
          email: SEEDED_USER.email,
          password: PASSWORD,
        }),
      });
      assert.equal(submitted.status, 302, await submitted.text());
      const callback = submitted.headers.get('location');
      assert.match(callback, /^quorvy:\/\/auth\/callback\?/);
      const code = new URL(callback).searchParams.get('code');
      assert.equal(new URL(callback).searchParams.get('state'), state);
      assert.ok(code);
      step('signed in on the sign-in page');

      // The deep link arrives as the argument of a second start, which hands it to the running
      // program and ends.
      const second = startProgram(home, [callback], {}, 'second');
      const secondExit = await second.waitExit(60_000);
      if (secondExit === null) await second.stop();
      assert.deepEqual(secondExit, { code: 0, signal: null }, 'the second start hands over, ends');
      step('second start handed the callback over');

      await waitFor('the dashboard', async () => {
        const shown = await page.snapshot();
        return shown.path === '/dashboard' && shown.headings.includes('Dashboard');
      });
      step('dashboard shown');
      assert.equal(
        await page.evaluate(
          `sessionStorage.getItem('pkce_code_verifier') ?? sessionStorage.getItem('pkce_state')`,
        ),
        null,
        'the proof-key values are dropped once the exchange is under way',
      );
      assert.deepEqual(JSON.parse(await readSetting(home.database, 'user_info')), SEEDED_USER);

      // A fresh page asks get_auth_state first; it only lands on the dashboard again when the
      // program reports the session.
      await page.evaluate('window.__beforeReload = true');
      await page.client.Page.reload({ ignoreCache: true });
      await waitFor('the dashboard after a reload', async () => {
        if (await page.evaluate('window.__beforeReload === true')) return false;
        const shown = await page.snapshot();
        return shown.path === '/dashboard' && shown.headings.includes('Dashboard');
      });
      step('dashboard shown again after a reload');

      // The code was traded once, with the configured client secret and the kept verifier.
      const exchanges = (await service.admin('requests')).filter(
        (r) => r.method === 'POST' && r.path === '/v2/desktop/auth/token',
      );
      assert.equal(exchanges.length, 1, 'exactly one code exchange');
      assert.equal(exchanges[0].headers['x-desktop-secret'], desktopSecret);
      assert.equal(exchanges[0].headers.authorization, undefined);
      assert.deepEqual(JSON.parse(exchanges[0].body), { code, codeVerifier: kept.verifier });

      const secrets = { code, verifier: kept.verifier, desktopSecret };
      if (process.env.DBUS_SESSION_BUS_ADDRESS) {
        // Under the test's private keyring the session must have been kept there.
        secrets.accessToken = await readCredential('access_token');
        secrets.refreshToken = await readCredential('refresh_token');
        assert.ok(secrets.accessToken, 'the access token is in the keyring');
        assert.ok(secrets.refreshToken, 'the refresh token is in the keyring');
      } else {
        t.diagnostic('no session bus: the keyring is not checked (run it under with_keyring.sh)');
      }
      const output = {
        'log file': home.logText(),
        'console of the first start': consoleText(home),
        'console of the second start': consoleText(home, 'second'),
      };
      assert.ok(output['log file'].includes('Exchanging authorization code for tokens'));
      for (const [where, text] of Object.entries(output)) {
        for (const [name, secret] of Object.entries(secrets)) {
          assert.ok(!text.includes(secret), `the ${where} holds the ${name}`);
        }
        // Under the sanitizer build.
        assert.doesNotMatch(text, /ERROR: AddressSanitizer|: runtime error: /, `the ${where}`);
      }
    } catch (error) {
      await keepEvidence();
      throw error;
    }
  });

  // The screen, the program's log and console output next to the build, for a failed run.
  function keepEvidence() {
    return keepEvidenceIn(evidenceDir, { page, home });
  }
});
