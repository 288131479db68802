// The capture screens of the real program, offscreen, against the dev service: a PDF printed
// into the print folder is offered in the print dialog and uploaded to the chosen contact, the
// scanner screen scans a page from SANE's test device, and the bulk-upload wizard opens on its
// first step (its folder picker is a native dialog that the web view's debugging port cannot
// reach; the later steps are shown by the page's browser tests). Each screen is saved as a
// screenshot.
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { after, before, describe } from 'node:test';
import { fileURLToPath } from 'node:url';
import {
  attachAndSignIn,
  endSuite,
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

const here = dirname(fileURLToPath(import.meta.url));
const evidenceDir = join(paths.artifacts, 'capture');
const PDF = '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n';

// The text of the open dialog, or null.
const DIALOG_TEXT = `document.querySelector('[role="dialog"]')?.innerText ?? null`;

describe('the capture screens in the real program', { timeout: 560_000 }, () => {
  const desktopSecret = randomHex(16);
  let service;
  let home;
  let program;
  let page;

  // Every failure keeps the screen and the program's logs.
  const step = stepKeepingEvidence(evidenceDir, () => ({ page, home }));

  before(async () => {
    prepareSuite(evidenceDir);
    service = await startDevService(desktopSecret);
    home = makeHome({ apiBaseUrl: `${service.origin}/v2`, webAppUrl: service.origin, desktopSecret });
    // SANE with only its test device.
    const sane = join(home.root, 'sane.d');
    mkdirSync(sane);
    writeFileSync(join(sane, 'dll.conf'), 'test\n');
    copyFileSync(join(here, '..', 'capture', 'sane', 'test.conf'), join(sane, 'test.conf'));

    let debugPort;
    ({ program, debugPort } = await startDebuggableProgram(home, { SANE_CONFIG_DIR: sane }));
    page = await attachAndSignIn(debugPort, program, service, home, join(evidenceDir, 'sign-in'));
  });

  after(() => endSuite({ page, program, service, home }));

  step('offers a printed PDF and uploads it to the chosen contact', async () => {
    await page.clickLabelled('Settings');
    await waitFor('the settings screen', async () => (await page.snapshot()).headings.includes('Settings'));
    await page.clickText('Enable Print to Quorvy', '.mantine-Switch-label');
    await waitFor('print_enabled stored', async () =>
      (await readSetting(home.database, 'print_enabled')) === 'true',
    );
    const printFolder = join(home.root, 'home', 'Print to Quorvy');
    await waitFor('the print folder', () => existsSync(printFolder));
    // Give the watcher that the switch started a moment to be in place before the file lands.
    await waitFor('the watcher to report itself', () => home.logText().includes('Print watcher started'));
    writeFileSync(join(printFolder, 'Invoice 0042.pdf'), PDF);

    await waitFor('the print dialog', async () =>
      (await page.evaluate(DIALOG_TEXT))?.includes('Invoice 0042.pdf'),
    );
    await page.click(
      'the contact field',
      `[...document.querySelectorAll('[role="dialog"] input')].find((i) => !i.readOnly || i.getAttribute('aria-haspopup'))`,
    );
    await page.typeText('Jane');
    await waitFor('the contacts of the service', () =>
      page.evaluate(`[...document.querySelectorAll('[role="option"]')].some((o) => o.textContent.trim() === 'Jane Doe')`),
    );
    await page.clickText('Jane Doe', '[role="option"]');
    await page.shot('print-dialog');
    await page.clickButton('Upload');

    const uploaded = await waitFor('the upload on the service', async () =>
      (await service.admin('state')).files.find((f) => f.name === 'Invoice 0042.pdf'),
    );
    assert.equal(uploaded.contactId ?? uploaded.contact, 'contact-jane');
    await waitFor('the dialog to close', async () => (await page.evaluate(DIALOG_TEXT)) === null);
  });

  step('scans a page from the test scanner', async () => {
    await page.clickLabelled('Back to Dashboard');
    await waitFor('the dashboard', async () => (await page.snapshot()).headings.includes('Dashboard'));
    await page.clickLabelled('Scan to Quorvy');
    await waitFor('a scanner chosen', async () =>
      page.evaluate(
        `[...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Scan Document' && !b.disabled)`,
      ),
    );
    await page.clickButton('Scan Document');
    const text = await waitFor(
      'the scanned document',
      async () => {
        const shown = await page.snapshot();
        if (shown.alerts.length) throw new Error(`the page shows: ${shown.alerts}`);
        return shown.text.includes('Scanned Document') && shown.text;
      },
      { timeoutMs: 180_000 },
    );
    assert.match(text, /1 page\(s\)/);
    await page.shot('scanner');
  });

  step('opens the bulk-upload wizard', async () => {
    await page.clickLabelled('Back to Dashboard');
    await waitFor('the dashboard', async () => (await page.snapshot()).headings.includes('Dashboard'));
    await page.clickLabelled('Bulk Upload');
    await waitFor('the first step', async () =>
      (await page.snapshot()).text.includes('Bulk Upload Files to Contacts'),
    );
    await page.shot('bulk-upload');
  });
});
