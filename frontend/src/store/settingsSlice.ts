import { createSlice } from '@reduxjs/toolkit';
import { invoke } from '../bridge';
import type { AppSettings } from '../bridge/records';
import { asText, createAppThunk } from './thunk';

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

const initialState: SettingsSliceState = {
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

const settingsSlice = createSlice({
  name: 'settings',
  initialState,
  reducers: {},
  extraReducers: (builder) => {
    builder
      .addCase(getDriveFolder.fulfilled, (state, { payload }) => {
        state.driveFolderPath = payload;
      })
      .addCase(setDriveFolder.fulfilled, (state, { payload }) => {
        state.driveFolderPath = payload;
      });
  },
});

export default settingsSlice.reducer;
