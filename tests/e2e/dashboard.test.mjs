// A signed-in session of the real program, offscreen, against the dev service, driven through its
// web view as a person would: the dashboard lists the service's files and the lock another user
// holds, Sync Now fetches a change made on the server, a file opens under a lock of the user's
// own, changed settings are stored, and an offered update whose signature does not hold is
// refused without touching the program file. Each screen is saved as a screenshot.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe } from 'node:test';
import {
  attachAndSignIn,
  endSuite,
  jsonBody,
  makeHome,
  paths,
  prepareSuite,
  randomHex,
  readSetting,
  startDebuggableProgram,
  startDevService,
  stepKeepingEvidence,
  waitFor,
} from './harness.mjs';
import { makeUpdateSigner } from './update_signer.mjs';

const evidenceDir = join(paths.artifacts, 'dashboard');
const NEW_VERSION = '99.0.0';
// Markdown with a raw HTML element, which the release notes must not render.
const NOTES = '**Faster sync** for large drives.\n\n<img src="x" alt="raw-html">\n\n- Fixes';

// The input that the label with this text names.
const CACHE_FIELD = `document.getElementById([...document.querySelectorAll('label')]
  .find((l) => l.textContent.trim().startsWith('Maximum Cache Size (MB)'))?.htmlFor)`;

const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

describe('a signed-in session in the real program', { timeout: 560_000 }, () => {
  const desktopSecret = randomHex(16);
  const signer = makeUpdateSigner();
  let service;
  let home;
  let program;
  let page;
  let programHash;

  // Every failure keeps the screen and the program's logs.
  const step = stepKeepingEvidence(evidenceDir, () => ({ page, home }));

  before(async () => {
    prepareSuite(evidenceDir);
    service = await startDevService(desktopSecret);

    // A release signed with the configured key over other bytes than the package it serves.
    const pkg = Buffer.from('#!/bin/sh\necho "not the real program"\n');
    const signedBytes = Buffer.concat([pkg, Buffer.from('tampered')]);
    await service.admin(
      'update',
      jsonBody('PUT', {
        manifest: {
          version: NEW_VERSION,
          notes: NOTES,
          pub_date: '2026-12-01T00:00:00Z',
          platforms: {
            'linux-x86_64': {
              url: `${service.origin}/updates/package`,
              signature: Buffer.from(signer.signatureFile(signedBytes, NEW_VERSION)).toString('base64'),
            },
          },
        },
        package: pkg.toString('base64'),
      }),
    );

    home = makeHome({
      apiBaseUrl: `${service.origin}/v2`,
      webAppUrl: service.origin,
      desktopSecret,
      config: {
        updateEndpoint: `${service.origin}/updates/latest.json`,
        updatePublicKey: signer.publicKeyLine,
      },
      ownProgram: true,
    });
    programHash = sha256(home.program);
    let debugPort;
    ({ program, debugPort } = await startDebuggableProgram(home));
    page = await attachAndSignIn(debugPort, program, service, home, join(evidenceDir, 'sign-in'));
  });

  after(() => endSuite({ page, program, service, home }));

  step('lists the service files and the lock another user holds', async () => {
    // The first sync after sign-in fills the drive; a fresh page lists what it brought.
    await waitFor('the first sync', async () => (await readSetting(home.database, 'last_synced_at')) !== '', {
      timeoutMs: 120_000,
    });
    await page.client.Page.reload({ ignoreCache: true });
    const state = await service.admin('state');
    const names = state.files.map((f) => f.name);
    assert.ok(names.length >= 9, `the fixture's files: ${names}`);
    const files = await waitFor('every file of the service in "Synced Files"', async () => {
      const text = await page.cardText('Synced Files');
      return text && names.every((n) => text.includes(n)) && text;
    });
    assert.match(files, new RegExp(`Synced Files\\s*${names.length}`), 'the count badge');

    const locks = await waitFor('the lock of the fixture', async () => {
      const text = await page.cardText('Active Locks');
      return text?.includes('NDA.pdf') && text;
    });
    assert.match(locks, /NDA\.pdf\s+Bob Baker/i, 'named by file and by the user holding it');
    assert.doesNotMatch(locks, /Release/, "another user's lock cannot be released here");
    const account = await page.evaluate('document.body.innerText');
    assert.match(account, /Signed in as\s*Alice Archer\s*\(alice@example\.test\)/);
    assert.match(account, /Account: Harbour & Finch Accountants/);
  });

  step('Sync Now fetches a file added on the server', async () => {
    await service.admin(
      'files',
      jsonBody('POST', {
        name: 'Engagement letter.pdf',
        contactId: 'contact-omar',
        mimeType: 'application/pdf',
        size: 4096,
      }),
    );
    const feedCalls = async () =>
      (await service.admin('requests')).filter((r) => r.path === '/v2/desktop/sync/changes').length;
    const before = await feedCalls();
    await page.clickLabelled('Sync Now');
    await waitFor('a delta request after Sync Now', async () => (await feedCalls()) > before, {
      timeoutMs: 30_000,
    });
    await waitFor('the new file in the drive and the status back to "Synced"', async () => {
      const shown = await page.snapshot();
      const badges = await page.evaluate(
        `[...document.querySelectorAll('.mantine-Badge-root')].map((b) => b.textContent)`,
      );
      return (
        existsSync(join(home.driveFolder, 'Contacts', 'Omar Haddad', 'Engagement letter.pdf')) &&
        badges.includes('Synced') &&
        !shown.text.includes('Sync Error')
      );
    });
  });

  step('opens a file under a lock of its own', async () => {
    await page.clickLabelled('Open Notes.txt');
    const opened = await waitFor('the file to be handed to the opener', () =>
      home.openedUrls().find((url) => url.endsWith('Notes.txt')),
    );
    const file = join(home.driveFolder, 'Contacts', 'Jane Doe', 'Notes.txt');
    assert.equal(opened, pathToFileURL(file).href);
    assert.equal(readFileSync(file, 'utf8'), 'Call Jane about the extension before the deadline.\n');
    const lockCalls = (await service.admin('requests')).filter(
      (r) => r.method === 'POST' && r.path === '/v2/desktop/files/file-jane-notes/lock',
    );
    assert.equal(lockCalls.length, 1, 'one lock taken on the server');
    // The page asks for the locks again after the open: the user's own appears with "You" (the
    // opened-file monitor may release it again soon after, since the stand-in opener ends at once).
    await waitFor('the own lock on the dashboard', async () => {
      const text = await page.cardText('Active Locks');
      return /Notes\.txt\s+You/i.test(text ?? '') || (await lockReleased());
    });
    // The top of the dashboard: status, account and locks.
    await page.client.Input.dispatchMouseEvent({ type: 'mouseMoved', x: 5, y: 5 });
    await page.evaluate(`document.querySelector('main').scrollTo(0, 0)`);
    await page.shot('dashboard');
  });

  async function lockReleased() {
    return (await service.admin('requests')).some(
      (r) => r.method === 'DELETE' && r.path === '/v2/desktop/files/file-jane-notes/lock',
    );
  }

  step('changes settings and stores them', async () => {
    await page.clickLabelled('Settings');
    await waitFor('the settings screen', async () => (await page.snapshot()).headings.includes('Settings'));
    await waitFor('the stored cache size in its field', () =>
      page.evaluate(`${CACHE_FIELD}?.value === '5000'`),
    );

    // A cache size beyond the limit is written once, clamped, when the field is left.
    await page.click('the cache-size field', CACHE_FIELD);
    await page.evaluate(`${CACHE_FIELD}.select()`);
    await page.typeText('123456');
    await page.pressKey('Tab');
    await waitFor('the clamped cache size stored', async () =>
      (await readSetting(home.database, 'max_cache_size_mb')) === '50000',
    );
    assert.equal(
      await page.evaluate(`${CACHE_FIELD}.value`),
      '50000',
    );

    // "Launch at startup" off and on again: the setting and the log-on entry follow.
    const entry = join(home.root, 'config', 'autostart', 'com.quorvy.desktop.desktop');
    await page.clickText('Launch at startup', '.mantine-Switch-label');
    await waitFor('auto_start off', async () => (await readSetting(home.database, 'auto_start')) === 'false');
    assert.ok(!existsSync(entry), 'no log-on entry while off');
    await page.clickText('Launch at startup', '.mantine-Switch-label');
    await waitFor('auto_start on', async () => (await readSetting(home.database, 'auto_start')) === 'true');
    await waitFor('the log-on entry', () => existsSync(entry));
    assert.match(readFileSync(entry, 'utf8'), /^Exec=.*--minimized/m);
    await page.shot('settings');
  });

  step('offers the update and refuses it for its bad signature', async () => {
    // The check at start found it: the About card offers it.
    await page.clickButton('Updates Available');
    const dialog = await waitFor('the update dialog', () =>
      page.evaluate(`document.querySelector('[role="dialog"]')?.innerText`),
    );
    assert.match(dialog, new RegExp(`A new version of Quorvy \\(${NEW_VERSION}\\) is available — you're on 0\\.1\\.0\\.`));
    assert.ok(
      await page.evaluate(`!!document.querySelector('[role="dialog"] strong')`),
      'the notes are rendered from Markdown',
    );
    assert.ok(
      await page.evaluate(`!document.querySelector('[role="dialog"] img')`),
      'raw HTML in the notes is not rendered',
    );
    await page.shot('update-dialog');

    await page.clickButton('Install & Restart');
    const failed = await waitFor('the refusal', () =>
      page.evaluate(
        `[...document.querySelectorAll('[role="dialog"] *')].map((e) => e.textContent)
           .find((t) => t.startsWith('Update failed: '))`,
      ),
    );
    assert.equal(failed, 'Update failed: Signature verification failed');
    assert.ok(
      (await service.admin('requests')).some((r) => r.path === '/updates/package'),
      'the package was downloaded before it was refused',
    );
    assert.equal(sha256(home.program), programHash, 'the program file is untouched');
    program.checkRunning();
    await page.shot('update-refused');
  });
});
