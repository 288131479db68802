// Shared pieces of the full-stack tests: a throw-away home for the real program, the dev service
// and the program as child processes, and a CDP client on the program's web view.
//
// The program's web view is reached through Qt WebEngine's remote debugging port, which only the
// test turns on (QTWEBENGINE_REMOTE_DEBUGGING). Playwright cannot attach to Qt WebEngine 6.4
// ("Browser context management is not supported"), so the plain CDP client is used.
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  chmodSync,
  closeSync,
  copyFileSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  linkSync,
  openSync,
  readdirSync,
  readFileSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { createRequire } from 'node:module';
import { createServer } from 'node:net';
import { it } from 'node:test';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');

export const paths = {
  program: process.env.QUORVY_DESKTOP_PROGRAM ?? join(repo, 'build', 'quorvy-desktop'),
  devService:
    process.env.QUORVY_DEV_SERVICE_PROGRAM ??
    join(repo, 'build', 'tools', 'dev-service', 'quorvy-dev-service'),
  fixture:
    process.env.QUORVY_DEV_SERVICE_FIXTURE ??
    join(repo, 'tools', 'dev-service', 'fixtures', 'sample.json'),
  nodeModules: process.env.QUORVY_FRONTEND_NODE_MODULES ?? join(repo, 'frontend', 'node_modules'),
  artifacts: process.env.QUORVY_E2E_ARTIFACTS ?? join(tmpdir(), 'quorvy-e2e-artifacts'),
};

// Where the tests put the screenshots of the screens they drive (the page's browser tests use
// the browser folder beside it).
export const screenshotDir = process.env.QUORVY_SCREENSHOTS
  ? join(process.env.QUORVY_SCREENSHOTS, 'program')
  : join(paths.artifacts, 'screenshots');

const CDP = createRequire(join(paths.nodeModules, 'noop.js'))('chrome-remote-interface');

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A failure that no amount of waiting mends (the program ended, the page shows an error).
export class Fatal extends Error {}

// Polls `probe` until it answers something truthy; the error names what was awaited and the last
// thing seen, which is most of what a failure report needs. A `Fatal` from the probe ends it.
export async function waitFor(what, probe, { timeoutMs = 60_000, intervalMs = 250 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await probe();
      if (value) return value;
      last = value;
    } catch (error) {
      if (error instanceof Fatal) throw error;
      last = error instanceof Error ? error.message : error;
    }
    if (Date.now() > deadline) {
      throw new Error(
        `Timed out after ${timeoutMs} ms waiting for ${what}; last seen: ${describe(last)}`,
      );
    }
    await sleep(intervalMs);
  }
}

function describe(value) {
  return typeof value === 'string' ? value : JSON.stringify(value);
}

export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A child in its own process group, so that ending it also ends what it started (the web
// engine's helper processes).
class Child {
  constructor(name, command, args, options) {
    this.name = name;
    this.process = spawn(command, args, { ...options, detached: true });
    this.exited = new Promise((resolve) => {
      this.process.once('exit', (code, signal) => resolve({ code, signal }));
      this.process.once('error', (error) => resolve({ code: null, signal: null, error }));
    });
  }

  get ended() {
    return this.process.exitCode !== null || this.process.signalCode !== null;
  }

  // Throws a `Fatal` naming how the child ended, when it has.
  checkRunning() {
    if (!this.ended) return;
    const { exitCode, signalCode } = this.process;
    throw new Fatal(`${this.name} ended (${signalCode ?? `exit status ${exitCode}`})`);
  }

  // The exit status when the child ends by itself within `timeoutMs`, else null.
  async waitExit(timeoutMs) {
    let timer;
    const timeout = new Promise((resolve) => (timer = setTimeout(resolve, timeoutMs, null)));
    try {
      return await Promise.race([this.exited, timeout]);
    } finally {
      clearTimeout(timer); // a pending timer would keep the test process alive
    }
  }

  async stop() {
    if (this.ended) return;
    signalGroup(this.process.pid, 'SIGTERM');
    if ((await this.waitExit(15_000)) === null) {
      signalGroup(this.process.pid, 'SIGKILL');
      await this.waitExit(5_000);
    }
  }
}

function signalGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    // already gone
  }
}

// The dev service on a free port, with its own desktop secret and any further options.
export async function startDevService(desktopSecret, extraArgs = []) {
  const child = new Child(
    'quorvy-dev-service',
    paths.devService,
    ['--port', '0', '--fixture', paths.fixture, '--desktop-secret', desktopSecret, ...extraArgs],
    { stdio: ['ignore', 'pipe', 'pipe'] },
  );
  let output = '';
  child.process.stdout.on('data', (chunk) => (output += chunk));
  child.process.stderr.on('data', (chunk) => (output += chunk));
  const origin = await waitFor(
    'the dev service to listen',
    () => {
      if (child.ended) throw new Fatal(`it ended: ${output}`);
      return output.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/)?.[1];
    },
    { timeoutMs: 30_000, intervalMs: 50 },
  );
  return {
    origin,
    stop: () => child.stop(),
    async admin(path, init = undefined) {
      const response = await fetch(`${origin}/__admin/${path}`, init);
      const text = await response.text();
      if (!response.ok) throw new Error(`admin ${path} answered ${response.status}: ${text}`);
      if (!text) return null; // 204
      const body = JSON.parse(text);
      return body.data ?? body;
    },
  };
}

// A fresh home for the program: XDG folders, a private runtime folder (the single-instance socket
// lives there), the service configuration, and an `xdg-open` that only writes down what the
// program asked it to open. `config` adds keys to config.json (the update endpoint and key);
// `ownProgram` runs the program from a link or copy inside the home, so that an installed update
// could only ever replace that one.
export function makeHome({ apiBaseUrl, webAppUrl, desktopSecret, config = {}, ownProgram = false }) {
  const root = mkdtempSync(join(tmpdir(), 'quorvy-e2e-'));
  for (const dir of ['home', 'data', 'cache', 'config', 'bin']) mkdirSync(join(root, dir));
  mkdirSync(join(root, 'run'), { mode: 0o700 });
  const appDir = join(root, 'data', 'com.quorvy.desktop');
  mkdirSync(appDir, { mode: 0o700 });
  writeFileSync(
    join(appDir, 'config.json'),
    JSON.stringify({ apiBaseUrl, webAppUrl, desktopSecret, ...config }),
    { mode: 0o600 },
  );
  let program = paths.program;
  if (ownProgram) {
    mkdirSync(join(root, 'app'));
    program = join(root, 'app', 'quorvy-desktop');
    try {
      linkSync(paths.program, program); // the update replaces the name in the home, not the build's
    } catch {
      copyFileSync(paths.program, program); // another file system
      chmodSync(program, 0o755);
    }
  }
  const opened = join(root, 'opened-urls.txt');
  const opener = join(root, 'bin', 'xdg-open');
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(opener, 0o755);

  return {
    root,
    appDir,
    program,
    driveFolder: join(root, 'home', 'Quorvy Drive'),
    database: join(appDir, 'quorvy.db'),
    openedUrls: () =>
      existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : [],
    // Every log file of the program (a UTC date ends each name), joined.
    logText() {
      const logs = join(appDir, 'logs');
      if (!existsSync(logs)) return '';
      return readdirSync(logs)
        .filter((name) => name.startsWith('quorvy-desktop.log'))
        .sort()
        .map((name) => readFileSync(join(logs, name), 'utf8'))
        .join('');
    },
    env(extra = {}) {
      const env = {
        PATH: `${join(root, 'bin')}:${process.env.PATH ?? '/usr/bin:/bin'}`,
        HOME: join(root, 'home'),
        XDG_DATA_HOME: join(root, 'data'),
        XDG_CACHE_HOME: join(root, 'cache'),
        XDG_CONFIG_HOME: join(root, 'config'),
        XDG_RUNTIME_DIR: join(root, 'run'),
        LANG: 'C.UTF-8',
        NO_COLOR: '1',
        QT_QPA_PLATFORM: 'offscreen',
        // Root cannot run the web engine's sandbox; tests and CI only.
        QTWEBENGINE_DISABLE_SANDBOX: '1',
        // Under the sanitizer build: the web engine's own leaks and allocator quirks are not ours.
        ASAN_OPTIONS: 'detect_leaks=0:new_delete_type_mismatch=0',
        ...extra,
      };
      // The private session bus with its keyring, when the test runs under one.
      if (process.env.DBUS_SESSION_BUS_ADDRESS) {
        env.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;
      }
      return env;
    },
    remove: () => rmSync(root, { recursive: true, force: true }),
  };
}

// Starts the real program; its console output goes to a file in the home.
export function startProgram(home, args = [], extraEnv = {}, tag = 'program') {
  const out = openSync(join(home.root, `${tag}.out.log`), 'a');
  const child = new Child('quorvy-desktop', home.program, args, {
    env: home.env(extraEnv),
    cwd: home.root,
    stdio: ['ignore', out, out],
  });
  closeSync(out);
  return child;
}

export function consoleText(home, tag = 'program') {
  const file = join(home.root, `${tag}.out.log`);
  return existsSync(file) ? readFileSync(file, 'utf8') : '';
}

// Attaches to the program's page (the one at quorvy-app://) through the debugging port.
export async function attachToPage(port, program, { timeoutMs = 120_000 } = {}) {
  const target = await waitFor(
    "the program's web view on the debugging port",
    async () => {
      program.checkRunning();
      const targets = await CDP.List({ host: '127.0.0.1', port });
      return targets.find((t) => t.type === 'page' && t.url.startsWith('quorvy-app://'));
    },
    { timeoutMs, intervalMs: 500 },
  );
  const client = await CDP({ host: '127.0.0.1', port, target });
  await client.Page.enable();
  await client.Runtime.enable();
  return new PageDriver(client, program);
}

export class PageDriver {
  constructor(client, program) {
    this.client = client;
    this.program = program;
  }

  async evaluate(expression) {
    const { result, exceptionDetails } = await this.client.Runtime.evaluate({
      expression,
      returnByValue: true,
      awaitPromise: true,
    });
    if (exceptionDetails) {
      const reason = exceptionDetails.exception?.description ?? exceptionDetails.text;
      throw new Error(`page script failed: ${reason}`);
    }
    return result.value;
  }

  // What a person would look at: the route, the headings, the alerts, the start of the text.
  snapshot() {
    this.program.checkRunning();
    return this.evaluate(`({
      path: location.pathname,
      headings: [...document.querySelectorAll('h1, h2, h3')].map((h) => h.textContent.trim()),
      alerts: [...document.querySelectorAll('[role="alert"]')].map((a) => a.textContent.trim()),
      text: document.body ? document.body.innerText.slice(0, 400) : '',
    })`);
  }

  // Clicks the button with this exact text with real mouse input at its centre.
  clickButton(text) {
    return this.click(
      `button "${text}"`,
      `[...document.querySelectorAll('button')]
        .find((b) => b.textContent.trim() === ${JSON.stringify(text)} && !b.disabled)`,
    );
  }

  // Clicks the enabled element with this accessible label (the icon buttons).
  clickLabelled(label) {
    return this.click(
      `the control labelled "${label}"`,
      `[...document.querySelectorAll('[aria-label]')]
        .find((e) => e.getAttribute('aria-label') === ${JSON.stringify(label)} && !e.disabled)`,
    );
  }

  // Clicks the first element matching `selector` whose text is exactly `text`.
  clickText(text, selector = '*') {
    return this.click(
      `"${text}"`,
      `[...document.querySelectorAll(${JSON.stringify(selector)})]
        .find((e) => e.textContent.trim() === ${JSON.stringify(text)})`,
    );
  }

  // Clicks, with real mouse input at its centre, the element that `finder` (a page expression)
  // yields.
  async click(what, finder) {
    const box = await this.evaluate(`(() => {
      const element = ${finder};
      if (!element) return null;
      element.scrollIntoView({ block: 'center' });
      const r = element.getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
    })()`);
    if (!box) throw new Error(`no ${what} to click`);
    const { Input } = this.client;
    const at = { x: box.x, y: box.y };
    await Input.dispatchMouseEvent({ type: 'mouseMoved', ...at });
    await Input.dispatchMouseEvent({ type: 'mousePressed', ...at, button: 'left', clickCount: 1 });
    await Input.dispatchMouseEvent({ type: 'mouseReleased', ...at, button: 'left', clickCount: 1 });
  }

  // Types into the focused field as a keyboard would.
  typeText(text) {
    return this.client.Input.insertText({ text });
  }

  async pressKey(key) {
    const codes = { Tab: 9, Enter: 13, Escape: 27, Backspace: 8 };
    const event = { key, code: key, windowsVirtualKeyCode: codes[key] };
    await this.client.Input.dispatchKeyEvent({ type: 'keyDown', ...event });
    await this.client.Input.dispatchKeyEvent({ type: 'keyUp', ...event });
  }

  // The text of the card whose heading is `title`, or null while there is none.
  cardText(title) {
    return this.evaluate(`(() => {
      const heading = [...document.querySelectorAll('h1, h2, h3, h4, h5')]
        .find((h) => h.textContent.trim() === ${JSON.stringify(title)});
      const card = heading?.closest('.mantine-Card-root');
      return card ? card.innerText : null;
    })()`);
  }

  // The screen as it is now, as `name`.png in the screenshot folder.
  shot(name) {
    return this.screenshot(join(screenshotDir, `${name}.png`));
  }

  async screenshot(file) {
    const { data } = await this.client.Page.captureScreenshot({ format: 'png' });
    mkdirSync(dirname(file), { recursive: true });
    writeFileSync(file, Buffer.from(data, 'base64'));
  }

  async close() {
    await this.client.close().catch(() => {});
  }
}

const run = promisify(execFile);

// One row of the program's settings table, read next to the running program.
export async function readSetting(database, key) {
  // The program may be writing (a sync runs after sign-in): wait for its lock, as it does.
  const { stdout } = await run('sqlite3', [
    '-readonly',
    '-cmd',
    '.timeout 10000',
    database,
    `SELECT value FROM settings WHERE key = '${key.replace(/'/g, "''")}'`,
  ]);
  return stdout.replace(/\n$/, '');
}

// A credential of the program from the Secret Service, or '' when there is none. A missing
// `secret-tool` or a failing lookup is an error that names the cause, never an empty answer.
export async function readCredential(user) {
  try {
    const { stdout } = await run('secret-tool', [
      'lookup',
      'service',
      'com.quorvy.desktop',
      'user',
      user,
    ]);
    return stdout.trim();
  } catch (error) {
    if (error.code === 'ENOENT') {
      throw new Error('secret-tool is missing (Debian package libsecret-tools)');
    }
    // "Not found" is status 1 with nothing said; anything else is a failed lookup.
    if (error.code === 1 && !error.stdout && !error.stderr) return '';
    throw new Error(`secret-tool lookup failed (${error.code}): ${error.stderr || error.message}`);
  }
}

export const randomHex = (bytes) => randomBytes(bytes).toString('hex');

// The browser sign-in as a person does it: "Sign in with Browser", the dev service's sign-in form
// (played by the test), and the callback link handed to the running program by a second start.
// Ends on the dashboard.
export async function signIn(page, service, home, { email, password }) {
  await waitFor('the sign-in screen', async () =>
    (await page.snapshot()).text.includes('Sign in with Browser'),
  );
  await page.clickButton('Sign in with Browser');
  const opened = await waitFor('the sign-in address to be opened', async () => {
    const failure = (await page.snapshot()).alerts.find((a) => a.startsWith('Sign In Error'));
    if (failure) throw new Fatal(`the page shows: ${failure}`);
    return home.openedUrls().find((url) => url.includes('/desktop-auth'));
  });
  const asked = new URL(opened).searchParams;
  const submitted = await fetch(new URL('/desktop-auth', service.origin), {
    method: 'POST',
    redirect: 'manual',
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    body: new URLSearchParams({
      code_challenge: asked.get('code_challenge'),
      state: asked.get('state'),
      email,
      password,
    }),
  });
  const callback = submitted.headers.get('location');
  if (submitted.status !== 302 || !callback) {
    throw new Error(`the sign-in form answered ${submitted.status}: ${await submitted.text()}`);
  }
  const second = startProgram(home, [callback], {}, 'second');
  if ((await second.waitExit(60_000)) === null) {
    await second.stop();
    throw new Error('the second start did not hand the callback over and end');
  }
  await waitFor('the dashboard', async () => {
    const shown = await page.snapshot();
    return shown.path === '/dashboard' && shown.headings.includes('Dashboard');
  });
}

// A test step whose failure keeps its evidence in a folder of its own below `evidenceDir`;
// `current` gives the page and home of the moment.
export function stepKeepingEvidence(evidenceDir, current) {
  return (name, body) =>
    it(name, async (t) => {
      try {
        await body(t);
      } catch (error) {
        await keepEvidence(join(evidenceDir, name.replace(/\W+/g, '-')), current());
        throw error;
      }
    });
}

// Before a suite: every program and folder it needs is there, and the evidence of an earlier
// failed run is gone.
export function prepareSuite(evidenceDir) {
  for (const [name, path] of Object.entries(paths)) {
    if (name !== 'artifacts') assert.ok(existsSync(path), `${name} not found at ${path}`);
  }
  rmSync(evidenceDir, { recursive: true, force: true });
}

// The program started with its page's debugging port open on a free port.
export async function startDebuggableProgram(home, extraEnv = {}) {
  const debugPort = await freePort();
  const program = startProgram(home, [], {
    QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
    ...extraEnv,
  });
  return { program, debugPort };
}

// After a suite: the page, the program, the service and the home, in that order.
export async function endSuite({ page, program, service, home }) {
  await page?.close();
  await program?.stop();
  await service?.stop();
  home?.remove();
}

// Attaches to the program's page and signs in as Alice; a failure keeps its evidence in `dir`.
export async function attachAndSignIn(debugPort, program, service, home, dir) {
  let page;
  try {
    page = await attachToPage(debugPort, program);
    await signIn(page, service, home, { email: 'alice@example.test', password: 'alice-dev-password' });
    return page;
  } catch (error) {
    await keepEvidence(dir, { page, home });
    await page?.close().catch(() => {});
    throw error;
  }
}

// After a failure: the screen, the program's log and console output in `dir`.
export async function keepEvidence(dir, { page, home }) {
  mkdirSync(dir, { recursive: true });
  try {
    if (page) {
      await page.screenshot(join(dir, 'screen.png'));
      writeFileSync(join(dir, 'page.json'), JSON.stringify(await page.snapshot(), null, 2));
    }
  } catch (error) {
    console.error(`no screenshot: ${error.message}`);
  }
  if (home) {
    writeFileSync(join(dir, 'quorvy-desktop.log'), home.logText());
    for (const tag of ['program', 'second']) {
      const file = join(home.root, `${tag}.out.log`);
      if (existsSync(file)) copyFileSync(file, join(dir, `${tag}.out.log`));
    }
  }
  console.error(`evidence of the failure is in ${dir}`);
}

// Sends a JSON body to one of the dev service's admin endpoints.
export const jsonBody = (method, body) => ({
  method,
  headers: { 'content-type': 'application/json' },
  body: JSON.stringify(body),
});
