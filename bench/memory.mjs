// The program's memory, signed in and idle: the proportional set size (PSS) of the program and of
// every web engine process it started, summed, after a sign-in and a first sync of the drive.
// Started by bench/memory.sh, which puts it on a private session bus with a keyring.
//
//   node bench/memory.mjs [--files N] [--settle-seconds S]
//
// --files N adds N files to the dev service's sample data (spread over 100 folders of one
// contact), so that the figure can be compared between a small and a large drive. The program
// runs offscreen unless DISPLAY is set (e.g. under xvfb-run; bench/memory.sh passes it on), then on that display.
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..');

function option(name, fallback) {
  const at = process.argv.indexOf(`--${name}`);
  return at > 0 && process.argv[at + 1] !== undefined ? Number(process.argv[at + 1]) : fallback;
}
const extraFiles = option('files', 0);
const settleSeconds = option('settle-seconds', 20);

// The sample data with the extra files, in a fixture of its own.
const scratch = mkdtempSync(join(tmpdir(), 'quorvy-memory-'));
const sample = JSON.parse(
  readFileSync(join(repo, 'tools', 'dev-service', 'fixtures', 'sample.json'), 'utf8'),
);
const FOLDERS = 100;
for (let f = 0; f < FOLDERS && extraFiles > 0; ++f) {
  sample.folders.push({ _id: `folder-bench-${f}`, name: `Bench ${f}`, contact: 'contact-jane' });
}
for (let i = 0; i < extraFiles; ++i) {
  sample.files.push({
    _id: `file-bench-${i}`,
    name: `Document ${i}.pdf`,
    folderId: `folder-bench-${i % FOLDERS}`,
    mimeType: 'application/pdf',
    size: 1000 + i,
  });
}
const fixture = join(scratch, 'fixture.json');
writeFileSync(fixture, JSON.stringify(sample));
process.env.QUORVY_DEV_SERVICE_FIXTURE = fixture;

const harness = await import(join(repo, 'tests', 'e2e', 'harness.mjs'));
const { attachAndSignIn, freePort, makeHome, randomHex, startDevService, startProgram, waitFor } =
  harness;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const run = promisify(execFile);

// Every process in the program's process group (the program and the web engine's helpers), with
// its PSS and RSS in KiB.
function groupMemory(pgid) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) !== pgid) continue; // fields[2]: the process group
      const rollup = readFileSync(`/proc/${entry}/smaps_rollup`, 'utf8');
      const kib = (key) => Number(rollup.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm'))?.[1] ?? 0);
      // The engine's helpers rewrite their command line into one string.
      const cmdline = readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      const type = cmdline.match(/--type=([\w-]+)/)?.[1] ?? 'program';
      out.push({ pid: Number(entry), type, pss: kib('Pss'), rss: kib('Rss') });
    } catch {
      // the process ended meanwhile
    }
  }
  return out;
}
const sum = (list, key) => list.reduce((total, p) => total + p[key], 0);
const mib = (kib) => (kib / 1024).toFixed(1);

const desktopSecret = randomHex(16);
const service = await startDevService(desktopSecret);
const home = makeHome({
  apiBaseUrl: `${service.origin}/v2`,
  webAppUrl: service.origin,
  desktopSecret,
});
const debugPort = await freePort();
const shown = process.env.QUORVY_BENCH_DISPLAY || process.env.DISPLAY;
const xauthority = process.env.QUORVY_BENCH_XAUTHORITY || process.env.XAUTHORITY;
const display = shown
  ? { QT_QPA_PLATFORM: 'xcb', DISPLAY: shown, ...(xauthority ? { XAUTHORITY: xauthority } : {}) }
  : {};
// Engine switches to try go through as they would for the program.
const flags = process.env.QTWEBENGINE_CHROMIUM_FLAGS
  ? { QTWEBENGINE_CHROMIUM_FLAGS: process.env.QTWEBENGINE_CHROMIUM_FLAGS }
  : {};
const program = startProgram(home, [], {
  QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${debugPort}`,
  ...display,
  ...flags,
});
let page;
let status = 0;
try {
  page = await attachAndSignIn(debugPort, program, service, home, join(scratch, 'evidence'));
  const expected = sample.files.length;
  await waitFor(
    `${expected} file rows after the first sync`,
    async () => {
      const { stdout } = await run('sqlite3', [
        '-readonly',
        '-cmd',
        '.timeout 10000',
        home.database,
        "SELECT COUNT(*) FROM sync_state WHERE type = 'file'",
      ]);
      return Number(stdout) >= expected;
    },
    { timeoutMs: 600_000, intervalMs: 1000 },
  );
  // The dashboard's synced-files panel has read the list at least once since the sync.
  await page.evaluate('location.reload()');
  await waitFor('the synced-files panel to list the drive', async () => {
    const text = await page.cardText('Synced Files');
    return text && !text.includes('No synced files yet') && text.includes('.');
  });
  await page.close();
  page = undefined;

  // Idle: the figure is taken once it stops moving (or after the settle time).
  let last = 0;
  let samples = [];
  for (let s = 0; s < settleSeconds; ++s) {
    await sleep(1000);
    samples = groupMemory(program.process.pid);
    const total = sum(samples, 'pss');
    if (s >= 5 && Math.abs(total - last) < 512) break;
    last = total;
  }
  const where = display.DISPLAY ? `display ${display.DISPLAY}` : 'offscreen';
  console.log(`memory, signed in and idle (${where}), drive of ${expected} files`);
  console.log(`${'process'.padEnd(14)} ${'pid'.padStart(8)} ${'PSS MiB'.padStart(9)} ${'RSS MiB'.padStart(9)}`);
  for (const p of samples.sort((a, b) => b.pss - a.pss)) {
    console.log(
      `${p.type.padEnd(14)} ${String(p.pid).padStart(8)} ${mib(p.pss).padStart(9)} ${mib(p.rss).padStart(9)}`,
    );
  }
  console.log(`total PSS: ${mib(sum(samples, 'pss'))} MiB   total RSS: ${mib(sum(samples, 'rss'))} MiB`);
  // For a closer look: each process's mappings, kept where QUORVY_BENCH_SMAPS_DIR points.
  if (process.env.QUORVY_BENCH_SMAPS_DIR) {
    for (const p of samples) {
      const smaps = readFileSync(`/proc/${p.pid}/smaps`, 'utf8');
      writeFileSync(join(process.env.QUORVY_BENCH_SMAPS_DIR, `${p.type}-${p.pid}.smaps`), smaps);
    }
  }
} catch (error) {
  console.error(`memory bench failed: ${error.message}`);
  console.error(harness.consoleText(home).slice(-4000));
  status = 1;
} finally {
  await page?.close();
  await program.stop();
  await service.stop();
  home.remove();
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(status);
