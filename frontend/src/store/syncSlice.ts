import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { errorText, invoke } from '../bridge';
import type {
  ActivityItem,
  PendingChangeDetail,
  PendingConflict,
  SyncStatus,
} from '../bridge/commands';
import { checkAuthState, sessionExpired, signout } from './authSlice';
import { asText, createAppThunk, rejectionText } from './thunk';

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
  // Why the last answer to a conflict failed; shown in the conflict dialog.
  resolveError: string | null;
}

export const initialSyncState: SyncSliceState = {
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
  resolveError: null,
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
      if (text.includes('Unauthenticated')) {
        // A session the service refuses may still look signed in here; what the page shows
        // is the native side's status, never a status assumed from the refusal.
        await dispatch(checkAuthState());
        await dispatch(fetchStatus());
      }
      return rejectWithValue(text);
    }
  },
);

export const fetchRecentActivity = createAppThunk(
  'sync/fetchRecentActivity',
  async (limit: number | undefined, { rejectWithValue }) =>
    asText(async () => (await invoke('get_recent_activity', { limit: limit ?? 50 })).items, rejectWithValue),
);

export type ConflictResolution = 'keep_local' | 'keep_remote' | 'keep_both' | 'skip';

export const resolveConflict = createAppThunk(
  'sync/resolveConflict',
  (
    { fileId, resolution }: { fileId: string; resolution: ConflictResolution },
    { rejectWithValue },
  ) =>
    asText(async () => {
      await invoke('resolve_conflict', { fileId, resolution });
      return fileId;
    }, rejectWithValue),
);

export const fetchPendingChangeDetails = createAppThunk(
  'sync/fetchPendingChangeDetails',
  (_: void, { rejectWithValue }) => asText(() => invoke('get_pending_changes_detail'), rejectWithValue),
);

// Defined for completeness; the page learns of conflicts through their events.
export const fetchConflicts = createAppThunk('sync/fetchConflicts', (_: void, { rejectWithValue }) =>
  asText(() => invoke('get_pending_conflicts'), rejectWithValue),
);

// How a failed trigger_sync changes the status, by its text: a sync already running or a drive
// under maintenance changes nothing; an unauthenticated one leaves the status to the native
// side's (read by the trigger before it fails); the others set offline or error.
export type TriggerFailure = 'busy' | 'unauthenticated' | 'offline' | 'error';

export function triggerFailure(text: string): TriggerFailure {
  if (text.includes('Already syncing') || text.includes('Drive under maintenance')) return 'busy';
  if (text.includes('Unauthenticated')) return 'unauthenticated';
  if (text.includes('Offline')) return 'offline';
  return 'error';
}

// The status to show on the tray icon after `action`, or null when the tray keeps its icon:
// a read status that differs from the one before, a failed read ("error"), a started sync
// ("syncing"), and a failed sync that went offline or into error.
export function trayStatusAfter(action: unknown, before: SyncStatus): SyncStatus | null {
  if (fetchStatus.fulfilled.match(action)) {
    return action.payload.status !== before ? action.payload.status : null;
  }
  if (fetchStatus.rejected.match(action)) return 'error';
  if (triggerSync.pending.match(action)) return 'syncing';
  if (triggerSync.rejected.match(action)) {
    const failure = triggerFailure(rejectionText(action));
    return failure === 'offline' || failure === 'error' ? failure : null;
  }
  return null;
}

const syncSlice = createSlice({
  name: 'sync',
  initialState: initialSyncState,
  reducers: {
    addConflict(state, action: PayloadAction<PendingConflict>) {
      if (state.conflicts.some((c) => c.file_id === action.payload.file_id)) return;
      state.conflicts.push(action.payload);
      if (!state.activeConflict) state.activeConflict = action.payload;
    },
    dismissConflict(state) {
      state.activeConflict = state.conflicts[0] ?? null;
      state.resolveError = null;
    },
  },
  extraReducers: (builder) => {
    builder
      .addCase(fetchStatus.pending, (state) => {
        state.isLoading = true;
      })
      .addCase(fetchStatus.fulfilled, (state, { payload }) => {
        state.isLoading = false;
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
      })
      .addCase(triggerSync.pending, (state) => {
        state.status = 'syncing';
        state.lastError = null;
      })
      .addCase(triggerSync.fulfilled, (state) => {
        state.lastError = null;
      })
      .addCase(triggerSync.rejected, (state, action) => {
        const text = rejectionText(action);
        const failure = triggerFailure(text);
        if (failure === 'busy') {
          state.lastError = null;
          return;
        }
        state.lastError = text;
        if (failure !== 'unauthenticated') state.status = failure;
      })
      .addCase(fetchRecentActivity.fulfilled, (state, { payload }) => {
        state.recentActivity = payload;
      })
      .addCase(fetchPendingChangeDetails.pending, (state) => {
        state.pendingDetailsLoading = true;
      })
      .addCase(fetchPendingChangeDetails.fulfilled, (state, { payload }) => {
        state.pendingDetailsLoading = false;
        state.pendingChangeDetails = payload;
      })
      .addCase(fetchPendingChangeDetails.rejected, (state) => {
        state.pendingDetailsLoading = false;
      })
      .addCase(resolveConflict.pending, (state) => {
        state.resolveError = null;
      })
      .addCase(resolveConflict.fulfilled, (state, { payload: fileId }) => {
        state.conflicts = state.conflicts.filter((c) => c.file_id !== fileId);
        if (state.activeConflict?.file_id === fileId) state.activeConflict = state.conflicts[0] ?? null;
      })
      .addCase(resolveConflict.rejected, (state, action) => {
        state.resolveError = rejectionText(action) || 'Could not resolve the conflict';
      })
      // Nothing of a previous account's sync (conflicts, activity, errors) outlives its session.
      .addCase(signout.fulfilled, () => initialSyncState)
      .addCase(sessionExpired.fulfilled, () => initialSyncState);
  },
});

export const { addConflict, dismissConflict } = syncSlice.actions;
export default syncSlice.reducer;
