// The dashboard and the conflict dialog in a real browser against the contract-checking fake
// native side, with a screenshot of each.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { calls, emit, heading, shot, useBrowser } from './harness.mjs';

const { openPage } = useBrowser();

const inSeconds = (s) => new Date(Date.now() + s * 1000).toISOString();
const lock = (file_id, locked_by, locked_by_name, expires_at) => ({
  file_id,
  is_locked: true,
  locked_by,
  locked_by_name,
  locked_at: '2026-01-01T00:00:00.000Z',
  expires_at,
  client_id: null,
});
const file = (i, extra = {}) => ({
  id: `f${i}`,
  name: `Report ${String(i).padStart(2, '0')}.pdf`,
  local_path: `Contacts\\Jo\\Report ${i}.pdf`,
  size: 1536 * i,
  mime_type: 'application/pdf',
  visibility: 'internal',
  is_downloaded: i % 2 === 0,
  is_pinned: i % 4 === 0,
  sync_status: 'synced',
  remote_updated_at: '2026-01-01T00:00:00.000Z',
  local_updated_at: null,
  ...extra,
});
const ANSWERS = {
  get_sync_status: { status: 'idle', last_synced_at: '2026-01-02T03:04:05.678Z', pending_changes: 2, errors: [] },
  get_recent_activity: {
    items: [
      { id: '7', action: 'uploaded', file_name: 'Invoice.pdf', file_path: 'Contacts\\Jo\\Invoice.pdf', timestamp: '2026-01-02T03:04:05.123456+00:00', origin: 'local' },
      { id: '6', action: 'downloaded', file_name: 'Contract.docx', file_path: 'General\\Contract.docx', timestamp: '2026-01-02 02:00:00', origin: 'remote' },
    ],
  },
  get_pending_changes_detail: [
    { id: 1, operation: 'create_folder', entity_type: 'folder', file_name: 'Taxes', created_at: '2026-01-02 03:00:00' },
    { id: 2, operation: 'update', entity_type: 'file', file_name: 'Invoice.pdf', created_at: '2026-01-02 03:01:00' },
  ],
  get_settings: {
    drive_folder_path: '/home/u/Quorvy Drive', sync_interval_seconds: 30, max_cache_size_mb: 5000, auto_start: true,
    conflict_resolution: 'ask', download_on_open: true, print_folder_path: '/p', print_enabled: false, print_delete_after_upload: false,
  },
  get_all_locks: [
    lock('f3', 'u2', 'Bob', inSeconds(630)),
    lock('f4', 'u1', 'Ana', inSeconds(30)),
    lock('f9', 'u3', null, inSeconds(-60)),
  ],
  get_file_names: { f3: 'Report 03.pdf', f4: 'Report 04.pdf' },
  list_synced_files: Array.from({ length: 60 }, (_, i) => file(i + 1)),
  update_tray_icon: null,
  trigger_sync: null,
  resolve_conflict: null,
  unlock_file: null,
  toggle_file_visibility: 'client_visible',
};

describe('dashboard', () => {
  it('shows status, pending changes, locks, files and activity', async () => {
    const { page, finish } = await openPage('/dashboard', {
      answers: ANSWERS,
      failures: { open_file: 'File is being edited by another user: Bob' },
    });
    await page.getByText('Synced', { exact: true }).waitFor();
    await page.getByText('Signed in as', { exact: false }).waitFor();
    await page.getByText('Account: Firm').waitFor();

    // Locks: names looked up, own lock releasable, remaining time.
    const locks = page.locator('.mantine-Card-root', { has: page.getByRole('heading', { name: 'Active Locks' }) });
    for (const text of ['Report 03.pdf', 'Report 04.pdf', 'f9', '10 min', '<1 min', 'Expired', 'Bob', 'You', 'Unknown']) {
      await locks.getByText(text, { exact: true }).waitFor();
    }
    assert.equal(await locks.getByRole('button', { name: 'Release' }).count(), 1);
    assert.deepEqual(await calls(page, 'get_file_names'), [{ fileIds: ['f3', 'f4', 'f9'] }]);

    // Files: 60 on the native side, of which the page asks one more than it shows: 50 rows and
    // a badge saying there are more; the search is answered by the native side.
    const search = page.getByPlaceholder('Search files...');
    await search.waitFor();
    assert.equal(await page.getByRole('button', { name: /^Open Report/ }).count(), 50);
    await page.getByText('50+', { exact: true }).waitFor();
    await search.fill('report 5');
    await page.waitForFunction(() => document.querySelectorAll('[aria-label^="Open Report"]').length === 10);
    const asked = await calls(page, 'list_synced_files');
    assert.deepEqual(asked[0], { search: null, limit: 51 });
    assert.deepEqual(asked.at(-1), { search: 'report 5', limit: 51 });

    await page.getByText('Recent Activity').waitFor();
    await page.getByRole('cell', { name: 'Invoice.pdf' }).first().waitFor();
    await shot(page, 'dashboard');

    await page.getByRole('button', { name: 'Pending Changes', exact: false }).click();
    await page.getByText('Create folder').waitFor();
    await shot(page, 'dashboard-pending');

    await page.getByRole('button', { name: 'Open Report 50.pdf' }).click();
    await page.getByText('File is being edited by another user: Bob').waitFor();
    assert.deepEqual(await calls(page, 'open_file'), [{ fileId: 'f50' }]);

    await page.getByRole('button', { name: 'Release' }).click();
    await page.waitForFunction(() => window.__fakeNative.calls('unlock_file').length === 1);
    assert.deepEqual(await calls(page, 'unlock_file'), [{ fileId: 'f4' }]);
    await finish();
  });

  it('shows Syncing and no error while a sync already runs, and a failed sync as an alert', async () => {
    const { page, finish } = await openPage('/dashboard', {
      answers: ANSWERS,
      failures: { trigger_sync: 'Already syncing' },
    });
    await page.getByText('Synced', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Sync Now' }).click();
    await page.waitForFunction(() => window.__fakeNative.calls('get_sync_status').length === 2);
    await page.getByText('Synced', { exact: true }).waitFor();
    assert.equal(await page.getByText('Sync Error').count(), 0);

    await page.evaluate(() => window.__fakeNative.fail('trigger_sync', 'Network error: connection refused'));
    await page.evaluate(() => window.__fakeNative.fail('get_sync_status', 'Database error: locked'));
    await page.getByRole('button', { name: 'Sync Now' }).click();
    await page.getByText('Network error: connection refused').waitFor();
    await page.getByText('Sync Error').waitFor();
    await page.waitForFunction(() => window.__fakeNative.calls('update_tray_icon').length === 5);
    const pushes = (await calls(page, 'update_tray_icon')).map((a) => a.status);
    // Started, back to the real status on the next read, started, failed, failed read.
    assert.deepEqual(pushes, ['syncing', 'idle', 'syncing', 'error', 'error']);
    await finish();
  });
});

describe('conflict dialog', () => {
  const conflict = (id, name) => ({
    file_id: id,
    file_name: name,
    local_path: `Contacts\\Jo\\${name}`,
    local_modified_at: '2026-01-02T03:04:05.678Z',
    local_size: 2048,
    remote_modified_at: '2026-01-02T03:05:00.000Z',
    remote_size: null,
    remote_modified_by: 'Bob',
  });

  it('asks for each conflict in turn and shows a failed answer', async () => {
    const { page, finish } = await openPage('/dashboard', { answers: ANSWERS });
    await page.getByText('Synced', { exact: true }).waitFor();
    await emit(page, 'sync_conflict', conflict('c1', 'Budget.xlsx'));
    await emit(page, 'sync_conflict', conflict('c2', 'Plan.docx'));
    await emit(page, 'sync_conflict', conflict('c1', 'Budget.xlsx'));
    const dialog = page.getByRole('dialog');
    await dialog.getByText('Budget.xlsx').waitFor();
    await dialog.getByText('Size: Unknown').waitFor();
    await dialog.getByText('By: Bob').waitFor();
    await shot(page, 'conflict-dialog');

    await dialog.getByRole('button', { name: 'Keep Local' }).click();
    await dialog.getByText('Plan.docx').waitFor();
    await page.evaluate(() => window.__fakeNative.fail('resolve_conflict', 'Conflict: No pending conflict for file c2'));
    await dialog.getByRole('button', { name: 'Keep Both (create copy)' }).click();
    await dialog.getByText('Conflict: No pending conflict for file c2').waitFor();
    await page.evaluate(() => window.__fakeNative.answer('resolve_conflict', null));
    await dialog.getByRole('button', { name: 'Skip for now' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(await calls(page, 'resolve_conflict'), [
      { fileId: 'c1', resolution: 'keep_local' },
      { fileId: 'c2', resolution: 'keep_both' },
      { fileId: 'c2', resolution: 'skip' },
    ]);
    await finish();
  });
});
