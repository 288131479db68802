import type { UnknownAction } from '@reduxjs/toolkit';
import { describe, expect, it } from 'vitest';
import { setPrintEnabled, setPrintFolder } from './printSlice';
import settings, { initialSettingsState, updateSetting, type SettingsSliceState } from './settingsSlice';

const updated = (key: string, value: string) =>
  updateSetting.fulfilled({ key, value }, 'r', { key, value }) as UnknownAction;

describe('settings slice', () => {
  it.each<[string, string, Partial<SettingsSliceState>]>([
    ['drive_folder_path', '/home/u/Q', { driveFolderPath: '/home/u/Q' }],
    ['sync_interval_seconds', '60', { syncIntervalSeconds: 60 }],
    ['max_cache_size_mb', '2500', { maxCacheSizeMb: 2500 }],
    ['auto_start', 'false', { autoStart: false }],
    ['auto_start', 'TRUE', { autoStart: false }],
    ['conflict_resolution', 'keep_both', { conflictResolution: 'keep_both' }],
    ['download_on_open', 'true', { downloadOnOpen: true }],
    ['print_folder_path', '/p', { printFolderPath: '/p' }],
    ['print_enabled', 'true', { printEnabled: true }],
    ['print_delete_after_upload', '1', { printDeleteAfterUpload: false }],
  ])('%s = %j', (key, value, expected) => {
    const start = { ...initialSettingsState, autoStart: true, downloadOnOpen: false, printDeleteAfterUpload: true };
    expect(settings(start, updated(key, value))).toMatchObject(expected);
  });

  it('keeps a failed write as its error and the old value', () => {
    const failed = settings(
      initialSettingsState,
      updateSetting.rejected(null, 'r', { key: 'auto_start', value: 'false' }, 'Invalid setting key: x') as UnknownAction,
    );
    expect(failed).toMatchObject({ autoStart: true, error: 'Invalid setting key: x' });
  });

  it('shows the print switch and folder as soon as the print slice changes them', () => {
    let state = settings(initialSettingsState, setPrintEnabled.fulfilled(true, 'r', true) as UnknownAction);
    state = settings(state, setPrintFolder.fulfilled('/pr', 'r', '/pr') as UnknownAction);
    expect(state).toMatchObject({ printEnabled: true, printFolderPath: '/pr' });
  });
});
