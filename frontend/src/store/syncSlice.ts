import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { errorText, invoke } from '../bridge';
import type {
  ActivityItem,
  PendingChangeDetail,
  PendingConflict,
  SyncStatus,
} from '../bridge/records';
import { checkAuthState } from './authSlice';
import { asText, createAppThunk, rejectionText } from './thunk';
import { pushTrayStatus } from './tray';

export interface SyncErrorEntry {
  filePath: string;
  errorMessage: string;
  timestamp: string;
}

export interface SyncSliceState {
  status: SyncStatus;
  lastSyncedAt: string | null;
  pendingChanges: number;
  lastError: string | null;
  errors: SyncErrorEntry[];
  recentActivity: ActivityItem[];
  isLoading: boolean;
  conflicts: PendingConflict[];
  activeConflict: PendingConflict | null;
  pendingChangeDetails: PendingChangeDetail[];
  pendingDetailsLoading: boolean;
}

const initialState: SyncSliceState = {
  status: 'idle',
  lastSyncedAt: null,
  pendingChanges: 0,
  lastError: null,
  errors: [],
  recentActivity: [],
  isLoading: false,
  conflicts: [],
  activeConflict: null,
  pendingChangeDetails: [],
  pendingDetailsLoading: false,
};

export const fetchStatus = createAppThunk('sync/fetchStatus', (_: void, { rejectWithValue }) =>
  asText(() => invoke('get_sync_status'), rejectWithValue),
);

export const triggerSync = createAppThunk(
  'sync/trigger',
  async (_: void, { dispatch, rejectWithValue }) => {
    try {
      await invoke('trigger_sync');
      return true;
    } catch (error) {
      const text = errorText(error);
      if (text.includes('Unauthenticated')) await dispatch(checkAuthState());
      return rejectWithValue(text);
    }
  },
);

const syncSlice = createSlice({
  name: 'sync',
  initialState,
  reducers: {
    addConflict(state, action: PayloadAction<PendingConflict>) {
      if (state.conflicts.some((c) => c.file_id === action.payload.file_id)) return;
      state.conflicts.push(action.payload);
      if (!state.activeConflict) state.activeConflict = action.payload;
    },
  },
  extraReducers: (builder) => {
    builder
      .addCase(fetchStatus.pending, (state) => {
        state.isLoading = true;
      })
      .addCase(fetchStatus.fulfilled, (state, { payload }) => {
        state.isLoading = false;
        if (payload.status !== state.status) pushTrayStatus(payload.status);
        state.status = payload.status;
        if (payload.status === 'idle' || payload.status === 'syncing') state.lastError = null;
        state.lastSyncedAt = payload.last_synced_at;
        state.pendingChanges = payload.pending_changes;
        state.errors = payload.errors.map((message) => ({
          filePath: '',
          errorMessage: String(message),
          timestamp: '',
        }));
      })
      .addCase(fetchStatus.rejected, (state) => {
        state.isLoading = false;
        state.status = 'error';
        pushTrayStatus('error');
      })
      .addCase(triggerSync.pending, (state) => {
        state.status = 'syncing';
        state.lastError = null;
        pushTrayStatus('syncing');
      })
      .addCase(triggerSync.fulfilled, (state) => {
        state.lastError = null;
      })
      .addCase(triggerSync.rejected, (state, action) => {
        const text = rejectionText(action);
        if (text.includes('Already syncing') || text.includes('Drive under maintenance')) {
          state.lastError = null;
          return;
        }
        state.lastError = text;
        if (text.includes('Unauthenticated')) {
          state.status = 'idle';
        } else if (text.includes('Offline')) {
          state.status = 'offline';
          pushTrayStatus('offline');
        } else {
          state.status = 'error';
          pushTrayStatus('error');
        }
      });
  },
});

export const { addConflict } = syncSlice.actions;
export default syncSlice.reducer;
