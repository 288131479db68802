import { createSlice } from '@reduxjs/toolkit';
import { invoke } from '../bridge';
import type { LockStatus } from '../bridge/commands';
import { signout } from './authSlice';
import { asText, createAppThunk } from './thunk';

export interface LocksSliceState {
  locks: Record<string, LockStatus>;
  isLoading: boolean;
}

export const initialLocksState: LocksSliceState = { locks: {}, isLoading: false };

export const fetchAllLocks = createAppThunk('locks/fetchAll', (_: void, { rejectWithValue }) =>
  asText(() => invoke('get_all_locks'), rejectWithValue),
);

export const unlockFile = createAppThunk('locks/unlockFile', (fileId: string, { rejectWithValue }) =>
  asText(async () => {
    await invoke('unlock_file', { fileId });
    return fileId;
  }, rejectWithValue),
);

// Defined for completeness; no screen takes or inspects a single lock.
export const lockFile = createAppThunk('locks/lockFile', (fileId: string, { rejectWithValue }) =>
  asText(() => invoke('lock_file', { fileId }), rejectWithValue),
);
export const checkLockStatus = createAppThunk(
  'locks/checkStatus',
  (fileId: string, { rejectWithValue }) => asText(() => invoke('get_lock_status', { fileId }), rejectWithValue),
);

const locksSlice = createSlice({
  name: 'locks',
  initialState: initialLocksState,
  reducers: {},
  extraReducers: (builder) => {
    builder
      .addCase(fetchAllLocks.pending, (state) => {
        state.isLoading = true;
      })
      .addCase(fetchAllLocks.fulfilled, (state, { payload }) => {
        state.isLoading = false;
        state.locks = Object.fromEntries(payload.map((lock) => [lock.file_id, lock]));
      })
      .addCase(fetchAllLocks.rejected, (state) => {
        state.isLoading = false;
      })
      .addCase(unlockFile.fulfilled, (state, { payload }) => {
        delete state.locks[payload];
      })
      .addCase(signout.fulfilled, (state) => {
        state.locks = {};
      });
  },
});

export default locksSlice.reducer;
