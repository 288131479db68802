import { createSlice } from '@reduxjs/toolkit';
import { invoke } from '../bridge';
import type { AppSettings } from '../bridge/commands';
import { setPrintEnabled, setPrintFolder } from './printSlice';
import { asText, createAppThunk, rejectionText } from './thunk';

export interface SettingsSliceState {
  driveFolderPath: string;
  syncIntervalSeconds: number;
  maxCacheSizeMb: number;
  autoStart: boolean;
  conflictResolution: AppSettings['conflict_resolution'];
  downloadOnOpen: boolean;
  printFolderPath: string;
  printEnabled: boolean;
  printDeleteAfterUpload: boolean;
  isLoading: boolean;
  error: string | null;
}

export const initialSettingsState: SettingsSliceState = {
  driveFolderPath: '',
  syncIntervalSeconds: 5,
  maxCacheSizeMb: 5000,
  autoStart: true,
  conflictResolution: 'ask',
  downloadOnOpen: true,
  printFolderPath: '',
  printEnabled: false,
  printDeleteAfterUpload: false,
  isLoading: false,
  error: null,
};

export const fetchSettings = createAppThunk('settings/fetch', (_: void, { rejectWithValue }) =>
  asText(() => invoke('get_settings'), rejectWithValue),
);

export interface SettingUpdate {
  key: string;
  value: string;
}

export const updateSetting = createAppThunk(
  'settings/update',
  ({ key, value }: SettingUpdate, { rejectWithValue }) =>
    asText(async () => {
      await invoke('update_setting', { key, value });
      return { key, value };
    }, rejectWithValue),
);

export const getDriveFolder = createAppThunk(
  'settings/getDriveFolder',
  (_: void, { rejectWithValue }) => asText(() => invoke('get_drive_folder'), rejectWithValue),
);

export const setDriveFolder = createAppThunk(
  'settings/setDriveFolder',
  (path: string, { rejectWithValue }) =>
    asText(async () => {
      await invoke('set_drive_folder', { path });
      return path;
    }, rejectWithValue),
);

const decimal = (value: string) => Number.parseInt(value, 10);
const flag = (value: string) => value === 'true';

// How a stored text shows in the slice, per key.
const APPLY: Record<string, (state: SettingsSliceState, value: string) => void> = {
  drive_folder_path: (s, v) => void (s.driveFolderPath = v),
  sync_interval_seconds: (s, v) => void (s.syncIntervalSeconds = decimal(v)),
  max_cache_size_mb: (s, v) => void (s.maxCacheSizeMb = decimal(v)),
  auto_start: (s, v) => void (s.autoStart = flag(v)),
  conflict_resolution: (s, v) =>
    void (s.conflictResolution = v as SettingsSliceState['conflictResolution']),
  download_on_open: (s, v) => void (s.downloadOnOpen = flag(v)),
  print_folder_path: (s, v) => void (s.printFolderPath = v),
  print_enabled: (s, v) => void (s.printEnabled = flag(v)),
  print_delete_after_upload: (s, v) => void (s.printDeleteAfterUpload = flag(v)),
};

const settingsSlice = createSlice({
  name: 'settings',
  initialState: initialSettingsState,
  reducers: {},
  extraReducers: (builder) => {
    builder
      .addCase(fetchSettings.pending, (state) => {
        state.isLoading = true;
        state.error = null;
      })
      .addCase(fetchSettings.fulfilled, (state, { payload }) => {
        state.isLoading = false;
        state.driveFolderPath = payload.drive_folder_path;
        state.syncIntervalSeconds = payload.sync_interval_seconds;
        state.maxCacheSizeMb = payload.max_cache_size_mb;
        state.autoStart = payload.auto_start;
        state.conflictResolution = payload.conflict_resolution;
        state.downloadOnOpen = payload.download_on_open;
        state.printFolderPath = payload.print_folder_path;
        state.printEnabled = payload.print_enabled;
        state.printDeleteAfterUpload = payload.print_delete_after_upload;
      })
      .addCase(fetchSettings.rejected, (state, action) => {
        state.isLoading = false;
        state.error = rejectionText(action);
      })
      .addCase(updateSetting.pending, (state) => {
        state.error = null;
      })
      .addCase(updateSetting.fulfilled, (state, { payload }) => {
        APPLY[payload.key]?.(state, payload.value);
      })
      .addCase(updateSetting.rejected, (state, action) => {
        state.error = rejectionText(action);
      })
      .addCase(getDriveFolder.fulfilled, (state, { payload }) => {
        state.driveFolderPath = payload;
      })
      .addCase(setDriveFolder.fulfilled, (state, { payload }) => {
        state.driveFolderPath = payload;
      })
      .addCase(setPrintEnabled.fulfilled, (state, { payload }) => {
        state.printEnabled = payload;
      })
      .addCase(setPrintFolder.fulfilled, (state, { payload }) => {
        state.printFolderPath = payload;
      });
  },
});

export default settingsSlice.reducer;
