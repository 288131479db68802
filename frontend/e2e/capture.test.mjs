// The capture screens in a real browser against the contract-checking fake native side: the
// print dialog's queue, the scanner screen and the bulk-upload wizard, with a screenshot of each.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { calls, emit, heading, shot, useBrowser } from './harness.mjs';

const { openPage } = useBrowser();

const pdf = (name, size = 2048) => ({
  name,
  path: `/home/u/Print to Quorvy/${name}`,
  size,
  detectedAt: '2026-01-02T03:04:05.678Z',
});
const CONTACTS = [
  { _id: 'c1', firstName: 'John', lastName: 'Smith', businessName: null, type: 'individual' },
  { _id: 'c2', firstName: null, lastName: null, businessName: 'Acme Corp', type: 'business' },
  { _id: 'c3', firstName: 'Jane', lastName: 'Doe' },
];

async function chooseOption(page, label, option) {
  await page.getByRole('textbox', { name: label }).click();
  await page.getByRole('option', { name: option, exact: true }).click();
}

describe('print dialog', () => {
  it('walks the queue: skip, dismiss, then upload to a business contact', async () => {
    const { page, finish } = await openPage('/dashboard', {
      answers: {
        print_fetch_contacts: CONTACTS,
        print_dismiss_file: null,
        print_upload_file: { fileId: 'f1', success: true },
      },
    });
    await heading(page, 'Dashboard').waitFor();
    for (const name of ['invoice.pdf', 'letter.pdf', 'receipt.pdf']) await emit(page, 'print_pdf_detected', pdf(name));

    const dialog = page.getByRole('dialog', { name: 'Print to Quorvy' });
    await dialog.getByText('invoice.pdf').waitFor();
    await dialog.getByText('3 files queued').waitFor();
    await dialog.getByText('2.0 KB').waitFor();
    assert.ok(await dialog.getByRole('button', { name: 'Upload' }).isDisabled(), 'no contact chosen yet');
    await shot(page, 'print-dialog');

    await dialog.getByRole('button', { name: 'Skip' }).click();
    await dialog.getByText('letter.pdf').waitFor();
    await dialog.getByText('2 files queued').waitFor();
    assert.deepEqual(await calls(page, 'print_dismiss_file'), [], 'skip sends nothing');

    await dialog.getByRole('button', { name: 'Dismiss' }).click();
    await dialog.getByText('receipt.pdf').waitFor();
    assert.equal(await dialog.getByText(/files queued/).count(), 0);
    assert.deepEqual(await calls(page, 'print_dismiss_file'), [{ path: pdf('letter.pdf').path }]);

    await chooseOption(page, 'Assign to Contact', 'Acme Corp');
    await dialog.getByRole('button', { name: 'Upload' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'print_upload_file'), [
      {
        request: {
          filePath: pdf('receipt.pdf').path,
          fileName: 'receipt.pdf',
          contactId: 'c2',
          contactType: 'business',
        },
      },
    ]);
    assert.equal((await calls(page, 'print_fetch_contacts')).length, 1);
    await finish();
  });

  it('moves on after a failed upload and shows the failure over the next file', async () => {
    const { page, finish } = await openPage('/dashboard', {
      answers: { print_fetch_contacts: CONTACTS },
      failures: { print_upload_file: 'Network error: connection refused' },
    });
    await heading(page, 'Dashboard').waitFor();
    await emit(page, 'print_pdf_detected', pdf('a.pdf'));
    await emit(page, 'print_pdf_detected', pdf('b.pdf'));
    const dialog = page.getByRole('dialog', { name: 'Print to Quorvy' });
    await chooseOption(page, 'Assign to Contact', 'Jane Doe');
    await dialog.getByRole('button', { name: 'Upload' }).click();
    await dialog.getByText('b.pdf').waitFor();
    await dialog.getByText('Network error: connection refused').waitFor();
    // A contact without a type is sent without one.
    assert.deepEqual(await calls(page, 'print_upload_file'), [
      { request: { filePath: pdf('a.pdf').path, fileName: 'a.pdf', contactId: 'c3' } },
    ]);
    await finish();
  });
});

describe('scanner screen', () => {
  const DOCUMENT = { filePath: '/data/scans/scan_1.pdf', fileName: 'scan_1.pdf', fileSize: 1572864, pageCount: 1 };

  it('scans with the chosen settings and uploads without a contact', async () => {
    const { page, finish } = await openPage('/scanner', {
      answers: {
        scanner_list_devices: [
          { id: 'test:0', name: 'Flatbed One' },
          { id: 'test:1', name: 'Feeder Two' },
        ],
        scanner_get_settings: { dpi: 300, colorMode: 'color', paperSize: 'letter' },
        scanner_fetch_contacts: CONTACTS,
        scanner_scan_document: DOCUMENT,
        scanner_upload_file: { fileId: 'f9', success: true },
      },
    });
    await heading(page, 'Scan to Quorvy').waitFor();
    await page.getByRole('textbox', { name: 'Select Scanner' }).and(page.locator('[value="Flatbed One"]')).waitFor();
    await chooseOption(page, 'DPI', '600 DPI');
    await chooseOption(page, 'Paper Size', 'A4');
    await shot(page, 'scanner');

    await page.getByRole('button', { name: 'Scan Document' }).click();
    await heading(page, 'Scanned Document').waitFor();
    await page.getByText('1.5 MB · 1 page(s)').waitFor();
    assert.deepEqual(await calls(page, 'scanner_scan_document'), [
      { request: { deviceId: 'test:0', settings: { dpi: 600, colorMode: 'color', paperSize: 'a4' } } },
    ]);
    assert.deepEqual(await calls(page, 'scanner_save_settings'), [], 'per-scan settings are not saved');
    await shot(page, 'scanner-document');

    await page.getByRole('button', { name: 'Upload to Quorvy' }).click();
    await page.getByText('Upload Successful').waitFor();
    assert.deepEqual(await calls(page, 'scanner_upload_file'), [
      { request: { filePath: DOCUMENT.filePath, fileName: DOCUMENT.fileName } },
    ]);
    await page.getByRole('button', { name: 'Scan Another Document' }).click();
    await page.getByRole('button', { name: 'Scan Document' }).waitFor();
    await finish();
  });

  it('shows the scanner failure and no device', async () => {
    const { page, finish } = await openPage('/scanner', {
      answers: { scanner_list_devices: [], scanner_get_settings: { dpi: 300, colorMode: 'color', paperSize: 'letter' }, scanner_fetch_contacts: [] },
    });
    await page.getByText('No SANE-compatible scanners detected.', { exact: false }).waitFor();
    assert.ok(await page.getByRole('button', { name: 'Scan Document' }).isDisabled());
    await page.evaluate(() => window.__fakeNative.fail('scanner_list_devices', 'Scanner service not available'));
    await page.getByRole('button', { name: 'Refresh scanner list' }).click();
    const alert = page.getByRole('alert');
    await alert.getByText('Scanner service not available').waitFor();
    await alert.getByRole('button').click();
    await alert.waitFor({ state: 'detached' });
    await finish();
  });
});

describe('bulk upload wizard', () => {
  const file = (folder, name, size) => ({ name, path: `/home/u/Bulk/${folder}/${name}`, size, mimeType: 'application/pdf' });
  const SCAN = {
    folders: [
      { folderName: 'John Smith', path: '/home/u/Bulk/John Smith', files: [file('John Smith', 'w2.pdf', 1000)], subfolderCount: 0, totalSize: 1000 },
      { folderName: 'ACME corp', path: '/home/u/Bulk/ACME corp', files: [file('ACME corp', '1099.pdf', 2000)], subfolderCount: 0, totalSize: 2000 },
      { folderName: 'Jon Doh', path: '/home/u/Bulk/Jon Doh', files: [file('Jon Doh', 'a.pdf', 500)], subfolderCount: 0, totalSize: 500 },
      { folderName: 'Misc', path: '/home/u/Bulk/Misc', files: [file('Misc', 'b.pdf', 500)], subfolderCount: 0, totalSize: 500 },
    ],
    rootFiles: [{ name: 'notes.pdf', path: '/home/u/Bulk/notes.pdf', size: 100, mimeType: 'application/pdf' }],
    totalFiles: 5,
    totalSize: 4100,
  };
  const PLAN = {
    matches: [
      { folderName: 'John Smith', folderPath: '/home/u/Bulk/John Smith', matchResult: { contactId: 'c1', contactName: 'John Smith', contactType: 'individual', score: 100, matchTier: 'exact' } },
      { folderName: 'ACME corp', folderPath: '/home/u/Bulk/ACME corp', matchResult: { contactId: 'c2', contactName: 'Acme Corp', contactType: 'business', score: 95, matchTier: 'normalized' } },
      { folderName: 'Jon Doh', folderPath: '/home/u/Bulk/Jon Doh', matchResult: { contactId: 'c3', contactName: 'Jane Doe', contactType: 'individual', score: 49, matchTier: 'fuzzy' } },
      { folderName: 'Misc', folderPath: '/home/u/Bulk/Misc', matchResult: null },
    ],
    rootFiles: SCAN.rootFiles,
    contacts: CONTACTS,
  };

  it('scans, matches, lets the user correct the plan, uploads and reports the failures', async () => {
    const { page, finish } = await openPage('/bulk-upload', {
      answers: { 'desktop:pick_folder': '/home/u/Bulk', bulk_scan_directory: SCAN, bulk_match_contacts: PLAN },
      held: ['bulk_execute_upload'],
    });
    await heading(page, 'Bulk Upload Files to Contacts').waitFor();
    await shot(page, 'bulk-select');
    await page.getByRole('button', { name: 'Select Folder', exact: true }).click();
    await page.getByText('Selected: /home/u/Bulk').waitFor();
    await heading(page, 'Scan Summary').waitFor();
    await page.getByText('4.0 KB').waitFor();
    assert.deepEqual(await calls(page, 'bulk_scan_directory'), [{ path: '/home/u/Bulk' }]);

    await page.getByRole('button', { name: 'Match Contacts' }).click();
    await heading(page, 'Review Contact Matches').waitFor();
    for (const label of ['Exact (100)', 'Normalized (95)', 'Low (49)', 'No Match']) await page.getByText(label, { exact: true }).waitFor();
    await page.getByText('No match found').waitFor();
    await heading(page, 'Root Files (1)').waitFor();

    // Skip every row with a contact: only the unmatched one is left, so nothing can start.
    for (const name of ['John Smith', 'ACME corp', 'Jon Doh']) await page.getByRole('checkbox', { name: `Skip ${name}` }).check();
    const start = page.getByRole('button', { name: 'Start Upload', exact: true });
    assert.ok(await start.isDisabled());
    await chooseOption(page, 'Assign contact for Misc', 'Acme Corp');
    assert.ok(await start.isEnabled());
    await page.getByRole('checkbox', { name: 'Skip Jon Doh' }).uncheck();
    await page.getByRole('switch', { name: 'Client visible for Misc' }).check({ force: true });
    await page.getByRole('checkbox', { name: 'Include root files' }).check();
    await shot(page, 'bulk-review');

    await start.click();
    await page.getByText('Uploading Files...').waitFor();
    await emit(page, 'bulk_upload_progress', {
      phase: 'uploading',
      currentFolder: 'Misc',
      currentFile: 'b.pdf',
      filesCompleted: 1,
      filesTotal: 3,
      bytesCompleted: 500,
      bytesTotal: 1100,
      errors: [{ fileName: 'Jon Doh', filePath: '/home/u/Bulk/Jon Doh', error: 'Failed to create folder' }],
    });
    await page.getByText('1 / 3 files').waitFor();
    await page.getByText('1 error(s) so far').waitFor();
    await shot(page, 'bulk-uploading');
    const [request] = await calls(page, 'bulk_execute_upload');
    assert.deepEqual(request.request.assignments.map((a) => [a.folderName, a.contactId, a.contactType, a.skip, a.visibility]), [
      ['John Smith', 'c1', 'individual', true, 'internal'],
      ['ACME corp', 'c2', 'business', true, 'internal'],
      ['Jon Doh', 'c3', 'individual', false, 'internal'],
      ['Misc', 'c2', 'business', false, 'client_visible'],
    ]);
    assert.equal(request.request.uploadRootFiles, true);

    // A folder that could not be created counts no failed file, yet the run did fail.
    await page.evaluate(() =>
      window.__fakeNative.release('bulk_execute_upload', {
        filesUploaded: 2,
        filesFailed: 0,
        foldersCreated: 1,
        errors: [{ fileName: 'Jon Doh', filePath: '/home/u/Bulk/Jon Doh', error: 'Failed to create folder' }],
      }),
    );
    await heading(page, 'Upload Finished with Errors').waitFor();
    await page.getByText(': Failed to create folder').waitFor();
    assert.equal(await page.getByText('Upload Complete', { exact: true }).count(), 0);
    await shot(page, 'bulk-complete');
    await page.getByRole('button', { name: 'Upload More' }).click();
    await page.getByRole('button', { name: 'Select Folder', exact: true }).waitFor();
    await finish();
  });

  it('shows a failed scan on the select step', async () => {
    const { page, finish } = await openPage('/bulk-upload', {
      answers: { 'desktop:pick_folder': '/nowhere' },
      failures: { bulk_scan_directory: 'Path is not a directory: /nowhere' },
    });
    await page.getByRole('button', { name: 'Select Folder', exact: true }).click();
    await page.getByText('Path is not a directory: /nowhere').waitFor();
    await page.getByRole('button', { name: 'Select Folder', exact: true }).waitFor();
    await finish();
  });
});
