// The settings screen and the update dialog in a real browser against the contract-checking fake
// native side, with a screenshot of each.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { calls, emit, heading, shot, useBrowser } from './harness.mjs';

const { openPage } = useBrowser();

const SETTINGS = {
  drive_folder_path: '/home/u/Quorvy Drive',
  sync_interval_seconds: 30,
  max_cache_size_mb: 5000,
  auto_start: true,
  conflict_resolution: 'ask',
  download_on_open: true,
  print_folder_path: '/home/u/Print to Quorvy',
  print_enabled: false,
  print_delete_after_upload: false,
};
const ANSWERS = {
  get_settings: SETTINGS,
  scanner_get_settings: { dpi: 300, colorMode: 'color', paperSize: 'letter' },
  is_on_demand_supported: false,
  update_setting: null,
  set_print_enabled: null,
  set_print_folder: null,
  set_drive_folder: null,
  scanner_save_settings: null,
  check_for_update: null,
};

const cacheWrites = async (page) =>
  (await calls(page, 'update_setting')).filter((a) => a.key === 'max_cache_size_mb').map((a) => a.value);

describe('settings screen', () => {
  it('writes the cache limit once per edit, clamped, and the other controls as they change', async () => {
    const { page, finish } = await openPage('/settings', { answers: ANSWERS });
    await heading(page, 'Storage').waitFor();
    const cache = page.getByRole('textbox', { name: 'Maximum Cache Size (MB)' });
    await page.locator('input[value="/home/u/Quorvy Drive"]').waitFor();
    await shot(page, 'settings');

    await cache.fill('');
    await cache.pressSequentially('1000', { delay: 30 });
    assert.deepEqual(await cacheWrites(page), [], 'nothing is written while typing');
    await cache.blur();
    await page.waitForFunction(() => window.__fakeNative.calls('update_setting').length === 1);
    await cache.fill('12');
    await cache.blur();
    await cache.fill('');
    await cache.blur();
    await page.waitForFunction(() => window.__fakeNative.calls('update_setting').length === 3);
    assert.deepEqual(await cacheWrites(page), ['1000', '100', '5000']);
    assert.equal(await cache.inputValue(), '5000');
    // A pause in typing writes too, without leaving the field.
    await cache.fill('2500');
    await page.waitForFunction(() => window.__fakeNative.calls('update_setting').length === 4);
    assert.deepEqual((await cacheWrites(page)).at(-1), '2500');

    // Without on-demand files the switch shows on and cannot change.
    const download = page.getByRole('switch', { name: 'Download files on open' });
    assert.ok(await download.isChecked());
    assert.ok(await download.isDisabled());
    await page.getByText('Not available on this platform', { exact: false }).waitFor();

    const print = page.getByRole('switch', { name: 'Enable Print to Quorvy' });
    // The switch follows the command's answer, so it changes once the native side has taken it.
    const printInput = await print.elementHandle();
    await print.click({ force: true });
    await page.waitForFunction((el) => el.checked, printInput);
    await print.click({ force: true });
    await page.waitForFunction((el) => !el.checked, printInput);
    assert.deepEqual(await calls(page, 'set_print_enabled'), [{ enabled: true }, { enabled: false }]);

    await page.getByRole('textbox', { name: 'Default Paper Size' }).click();
    await page.getByRole('option', { name: 'A4', exact: true }).click();
    await page.waitForFunction(() => window.__fakeNative.calls('scanner_save_settings').length === 1);
    assert.deepEqual(await calls(page, 'scanner_save_settings'), [
      { settingsData: { dpi: 300, colorMode: 'color', paperSize: 'a4' } },
    ]);
    await finish();
  });

  it('moves the drive folder only after a Yes and shows the move and its failure', async () => {
    const { page, finish } = await openPage('/settings', {
      answers: { ...ANSWERS, 'desktop:pick_folder': '/home/u/Elsewhere', 'desktop:ask_warning': false },
    });
    await heading(page, 'Storage').waitFor();
    const change = page.getByRole('button', { name: 'Change' }).first();
    await change.click();
    await page.waitForFunction(() => window.__fakeNative.calls('desktop:ask_warning').length === 1);
    const [question] = await calls(page, 'desktop:ask_warning');
    assert.equal(question.title, 'Change Quorvy Drive folder?');
    assert.deepEqual(await calls(page, 'set_drive_folder'), [], 'No sends nothing');

    await page.evaluate(() => window.__fakeNative.answer('desktop:ask_warning', true));
    await change.click();
    await page.waitForFunction(() => window.__fakeNative.calls('set_drive_folder').length === 1);
    assert.deepEqual(await calls(page, 'set_drive_folder'), [{ path: '/home/u/Elsewhere' }]);
    await emit(page, 'drive_move_started', '/home/u/Elsewhere');
    await page.getByText('Moving your Quorvy Drive to /home/u/Elsewhere.', { exact: false }).waitFor();
    await shot(page, 'settings-drive-move');
    await emit(page, 'drive_move_failed', '');
    await page.getByText('Drive folder move failed.').first().waitFor();
    await finish();
  });

  it('shows a move that the native side refuses before it starts', async () => {
    const { page, finish } = await openPage('/settings', {
      answers: { ...ANSWERS, 'desktop:pick_folder': '/home/u/Full', 'desktop:ask_warning': true },
      failures: { set_drive_folder: 'Target folder is not empty: /home/u/Full' },
    });
    await heading(page, 'Storage').waitFor();
    await page.getByRole('button', { name: 'Change' }).first().click();
    await page.getByText('Target folder is not empty: /home/u/Full').waitFor();
    await finish();
  });
});

describe('update dialog', () => {
  const UPDATE = {
    version: '0.2.0',
    notes: '## What is new\n\n- **Faster** sync\n- Fixes <img src="x" onerror="alert(1)">',
    date: '2026-12-01T00:00:00Z',
  };

  it('offers a newer version from Settings, shows the download and a failed installation', async () => {
    const { page, finish } = await openPage('/settings', {
      answers: { ...ANSWERS, check_for_update: UPDATE },
      held: ['install_update'],
    });
    await page.getByText('Quorvy Desktop v0.1.0').waitFor();
    await page.getByRole('button', { name: 'Updates Available' }).click();
    const dialog = page.getByRole('dialog', { name: 'Update available' });
    await dialog.getByText("A new version of Quorvy (0.2.0) is available — you're on 0.1.0.").waitFor();
    await dialog.getByRole('heading', { name: 'What is new' }).waitFor();
    assert.equal(await dialog.locator('img').count(), 0);
    await shot(page, 'update-dialog');

    await dialog.getByRole('button', { name: 'Install & Restart' }).click();
    await page.waitForFunction(() => window.__fakeNative.isWaiting('install_update'));
    await emit(page, 'update_download_progress', { event: 'Started', contentLength: 4194304, chunkLength: null });
    await emit(page, 'update_download_progress', { event: 'Progress', contentLength: null, chunkLength: 1048576 });
    await dialog.getByText('Downloading… 1.0 / 4.0 MB').waitFor();
    await dialog.getByText('25%').waitFor();
    await page.keyboard.press('Escape');
    assert.ok(await dialog.isVisible(), 'the dialog stays while installing');
    await shot(page, 'update-progress');

    await page.evaluate(() =>
      window.__fakeNative.release('install_update', { error: 'Signature verification failed' }),
    );
    await dialog.getByText('Update failed: Signature verification failed').waitFor();
    await dialog.getByRole('button', { name: 'Later' }).waitFor();
    assert.deepEqual(await calls(page, 'desktop:restart'), []);
    await finish();
  });
});
