import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { invoke } from '../bridge';
import type {
  BulkMatchPlan,
  BulkUploadProgress,
  BulkUploadResult,
  ExecuteBulkUploadRequest,
  ScanResult,
  UploadAssignment,
} from '../bridge/commands';
import { asText, createAppThunk, rejectionText } from './thunk';

export type BulkStep = 'select' | 'review' | 'uploading' | 'complete';

export interface BulkUploadSliceState {
  step: BulkStep;
  selectedPath: string | null;
  scanResult: ScanResult | null;
  plan: BulkMatchPlan | null;
  assignments: UploadAssignment[];
  uploadRootFiles: boolean;
  progress: BulkUploadProgress | null;
  result: BulkUploadResult | null;
  isScanning: boolean;
  isMatching: boolean;
  isUploading: boolean;
  error: string | null;
  // The request id of the upload run this wizard started; only that run's outcome completes it.
  runId: string | null;
}

export const initialBulkUploadState: BulkUploadSliceState = {
  step: 'select',
  selectedPath: null,
  scanResult: null,
  plan: null,
  assignments: [],
  uploadRootFiles: false,
  progress: null,
  result: null,
  isScanning: false,
  isMatching: false,
  isUploading: false,
  error: null,
  runId: null,
};

export const scanDirectory = createAppThunk(
  'bulkUpload/scanDirectory',
  (path: string, { rejectWithValue }) =>
    asText(() => invoke('bulk_scan_directory', { path }), rejectWithValue),
);

export const matchContacts = createAppThunk(
  'bulkUpload/matchContacts',
  (scanResult: ScanResult, { rejectWithValue }) =>
    asText(() => invoke('bulk_match_contacts', { scanResult }), rejectWithValue),
);

export const executeUpload = createAppThunk(
  'bulkUpload/executeUpload',
  (request: ExecuteBulkUploadRequest, { rejectWithValue }) =>
    asText(() => invoke('bulk_execute_upload', { request }), rejectWithValue),
);

// Whether a finished run failed anywhere: failed files, or errors that no file count shows (a
// folder that could not be created uploads none of its files).
export function runHadFailures(result: BulkUploadResult | null): boolean {
  return !result || result.filesFailed > 0 || result.errors.length > 0;
}

const bulkUploadSlice = createSlice({
  name: 'bulkUpload',
  initialState: initialBulkUploadState,
  reducers: {
    resetBulkUpload: () => initialBulkUploadState,
    setSelectedPath(state, action: PayloadAction<string | null>) {
      state.selectedPath = action.payload;
    },
    updateAssignment(
      state,
      action: PayloadAction<{ index: number; assignment: Partial<UploadAssignment> }>,
    ) {
      const row = state.assignments[action.payload.index];
      if (row) Object.assign(row, action.payload.assignment);
    },
    setUploadRootFiles(state, action: PayloadAction<boolean>) {
      state.uploadRootFiles = action.payload;
    },
    updateProgress(state, action: PayloadAction<BulkUploadProgress>) {
      state.progress = action.payload;
    },
  },
  extraReducers: (builder) => {
    builder
      .addCase(scanDirectory.pending, (state) => {
        state.isScanning = true;
        state.error = null;
      })
      .addCase(scanDirectory.fulfilled, (state, { payload }) => {
        state.isScanning = false;
        state.scanResult = payload;
      })
      .addCase(scanDirectory.rejected, (state, action) => {
        state.isScanning = false;
        state.error = rejectionText(action);
      })
      .addCase(matchContacts.pending, (state) => {
        state.isMatching = true;
        state.error = null;
      })
      .addCase(matchContacts.fulfilled, (state, { payload }) => {
        state.isMatching = false;
        state.plan = payload;
        state.assignments = payload.matches.map((match) => ({
          folderName: match.folderName,
          folderPath: match.folderPath,
          contactId: match.matchResult?.contactId ?? null,
          contactType: match.matchResult?.contactType ?? null,
          skip: false,
          visibility: 'internal',
        }));
        state.step = 'review';
      })
      .addCase(matchContacts.rejected, (state, action) => {
        state.isMatching = false;
        state.error = rejectionText(action);
      })
      .addCase(executeUpload.pending, (state, { meta }) => {
        state.isUploading = true;
        state.error = null;
        state.step = 'uploading';
        state.runId = meta.requestId;
      })
      // A run whose wizard was reset meanwhile (the screen was left, or a later run started) no
      // longer shows its outcome.
      .addCase(executeUpload.fulfilled, (state, { payload, meta }) => {
        if (meta.requestId !== state.runId) return;
        state.runId = null;
        state.isUploading = false;
        state.result = payload;
        state.step = 'complete';
      })
      .addCase(executeUpload.rejected, (state, action) => {
        if (action.meta.requestId !== state.runId) return;
        state.runId = null;
        state.isUploading = false;
        state.error = rejectionText(action);
        state.step = 'complete';
      });
  },
});

export const { resetBulkUpload, setSelectedPath, updateAssignment, setUploadRootFiles, updateProgress } =
  bulkUploadSlice.actions;
export default bulkUploadSlice.reducer;
