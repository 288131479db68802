// Quit while the server is slow: the real program, offscreen, with commands waiting for a dev
// service that answers every call 30 s late. The commands travel the real path (the page's web
// channel, the bridge, the dispatcher, the pools, the REST client). Quick commands are answered
// while the slow ones wait, and SIGTERM (which ends the event loop as the tray's Quit does) ends
// the program with status 0 long before the late answers could arrive: the calls are cancelled,
// not waited for. Under the sanitizer build nothing may be reported.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  attachToPage,
  consoleText,
  endSuite,
  makeHome,
  paths,
  prepareSuite,
  randomHex,
  startDebuggableProgram,
  startDevService,
  waitFor,
} from './harness.mjs';

const IN_FLIGHT = 20;
const DELAY_MS = 30_000;
const evidenceDir = join(paths.artifacts, 'shutdown');

// Runs before the page's own scripts: hands the test the page's bridge object as the page's web
// channel creates it, so that the test's invocations share the page's one channel.
const CAPTURE_BRIDGE = `(() => {
  const wrap = (Channel) =>
    function (transport, onReady) {
      return new Channel(transport, (channel) => {
        window.__testBridge = channel.objects.bridge;
        onReady(channel);
      });
    };
  if (window.QWebChannel) {
    window.QWebChannel = wrap(window.QWebChannel);
    return;
  }
  let channel;
  Object.defineProperty(window, 'QWebChannel', {
    configurable: true,
    get: () => channel,
    set: (value) => (channel = wrap(value)),
  });
})();`;

// In the page: invokes commands with ids of the test's own and records the answers in the order
// they arrive.
const TEST_INVOKER = `(() => {
  if (window.__testInvoke) return true;
  window.__testAnswers = [];
  window.__testBridge.resolved.connect((id, ok, text) => {
    if (id.startsWith('test-')) window.__testAnswers.push({ id, ok, text });
  });
  window.__testInvoke = (id, name, args) =>
    window.__testBridge.invoke('test-' + id, name, JSON.stringify(args));
  return true;
})()`;

describe('quit while the server is slow', { timeout: 280_000 }, () => {
  const desktopSecret = randomHex(16);
  let service;
  let home;
  let program;
  let page;

  before(async () => {
    prepareSuite(evidenceDir);
    // Enough handler threads for every delayed call to be held by the service at once.
    service = await startDevService(desktopSecret, ['--threads', String(IN_FLIGHT + 8)]);
    home = makeHome({ apiBaseUrl: `${service.origin}/v2`, webAppUrl: service.origin, desktopSecret });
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

  it('answers quick commands first and quits at once, cancelling the calls in progress', async (t) => {
    try {
      await page.client.Page.addScriptToEvaluateOnNewDocument({ source: CAPTURE_BRIDGE });
      await page.evaluate('window.__beforeReload = true');
      await page.client.Page.reload({ ignoreCache: true });
      await waitFor('the page to hand over its bridge', async () => {
        program.checkRunning();
        return page.evaluate('window.__beforeReload !== true && !!window.__testBridge');
      });
      await page.evaluate(TEST_INVOKER);

      await service.admin('faults', {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify({ path: '/v2/*', delayMs: DELAY_MS, count: -1 }),
      });
      for (let i = 0; i < IN_FLIGHT; i++) {
        const request = { code: `code-${i}`, code_verifier: 'verifier', state: 'state' };
        await page.evaluate(`window.__testInvoke('exchange-${i}', 'exchange_code', ${JSON.stringify({ request })})`);
      }
      const tokenCalls = async () =>
        (await service.admin('requests')).filter((r) => r.path === '/v2/desktop/auth/token').length;
      await waitFor(`all ${IN_FLIGHT} calls to reach the service`, async () => {
        program.checkRunning();
        return (await tokenCalls()) === IN_FLIGHT;
      });
      const sentAt = Date.now();

      // The slow calls hold their threads; the quick commands still answer, and before them.
      await page.evaluate(`window.__testInvoke('settings', 'get_settings', {})`);
      await page.evaluate(`window.__testInvoke('on-demand', 'is_on_demand_supported', {})`);
      const answers = await waitFor('the quick answers', async () => {
        const seen = await page.evaluate('window.__testAnswers');
        return seen.length >= 2 && seen;
      });
      assert.deepEqual(answers.slice(0, 2).map((a) => a.id).sort(), ['test-on-demand', 'test-settings']);
      assert.ok(answers.every((a) => !a.id.startsWith('test-exchange')), 'a slow call answered');
      assert.ok(answers.find((a) => a.id === 'test-settings').ok);

      // Quit, as the session's end would ask for it.
      const quitAt = Date.now();
      process.kill(program.process.pid, 'SIGTERM');
      const exit = await program.waitExit(DELAY_MS - 5_000);
      const tookMs = Date.now() - quitAt;
      t.diagnostic(`ended ${tookMs} ms after SIGTERM, ${Date.now() - sentAt} ms after the calls`);
      assert.deepEqual(exit, { code: 0, signal: null }, 'the program ends with status 0 in time');
      assert.ok(Date.now() - sentAt < DELAY_MS, 'it ended before any late answer could arrive');

      const log = home.logText();
      const cancelled = log.split('\n').filter((line) => /Code exchange failed: .*cancelled/.test(line));
      assert.equal(cancelled.length, IN_FLIGHT, 'every call in progress was cancelled');
      assert.match(log, /Background tasks stopped in \d+ ms/);
      assert.doesNotMatch(log, /still running/);
      assert.equal(await tokenCalls(), IN_FLIGHT, 'no call was sent again');
      for (const [where, text] of Object.entries({ log, console: consoleText(home) })) {
        assert.doesNotMatch(text, /ERROR: AddressSanitizer|runtime error: |LeakSanitizer/, where);
      }
    } catch (error) {
      await keepEvidence();
      throw error;
    }
  });

  async function keepEvidence() {
    mkdirSync(evidenceDir, { recursive: true });
    if (home) {
      writeFileSync(join(evidenceDir, 'quorvy-desktop.log'), home.logText());
      const file = join(home.root, 'program.out.log');
      if (existsSync(file)) copyFileSync(file, join(evidenceDir, 'program.out.log'));
    }
    console.error(`evidence of the failure is in ${evidenceDir}`);
  }
});
