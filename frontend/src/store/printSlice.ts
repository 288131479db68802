import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { invoke } from '../bridge';
import type { Contact, DetectedPdf, PrintUploadRequest } from '../bridge/commands';
import { asText, createAppThunk, rejectionText } from './thunk';

export interface PrintSliceState {
  printFolderPath: string;
  printEnabled: boolean;
  deleteAfterUpload: boolean;
  pendingPdfs: DetectedPdf[];
  currentPdf: DetectedPdf | null;
  contacts: Contact[];
  isUploading: boolean;
  error: string | null;
}

export const initialPrintState: PrintSliceState = {
  printFolderPath: '',
  printEnabled: false,
  deleteAfterUpload: false,
  pendingPdfs: [],
  currentPdf: null,
  contacts: [],
  isUploading: false,
  error: null,
};

export const fetchPrintSettings = createAppThunk(
  'print/fetchSettings',
  (_: void, { rejectWithValue }) =>
    asText(async () => {
      const [folder, enabled] = await Promise.all([
        invoke('get_print_folder'),
        invoke('get_print_enabled'),
      ]);
      return { folder, enabled };
    }, rejectWithValue),
);

export const setPrintFolder = createAppThunk('print/setFolder', (path: string, { rejectWithValue }) =>
  asText(async () => {
    await invoke('set_print_folder', { path });
    return path;
  }, rejectWithValue),
);

export const setPrintEnabled = createAppThunk(
  'print/setEnabled',
  (enabled: boolean, { rejectWithValue }) =>
    asText(async () => {
      await invoke('set_print_enabled', { enabled });
      return enabled;
    }, rejectWithValue),
);

export const fetchPrintContacts = createAppThunk(
  'print/fetchContacts',
  (_: void, { rejectWithValue }) => asText(() => invoke('print_fetch_contacts'), rejectWithValue),
);

export const uploadPrintFile = createAppThunk(
  'print/uploadFile',
  (request: PrintUploadRequest, { rejectWithValue }) =>
    asText(() => invoke('print_upload_file', { request }), rejectWithValue),
);

export const dismissPrintFile = createAppThunk(
  'print/dismissFile',
  (path: string, { rejectWithValue }) =>
    asText(async () => {
      await invoke('print_dismiss_file', { path });
      return path;
    }, rejectWithValue),
);

export const startPrintWatcher = createAppThunk(
  'print/startWatcher',
  (_: void, { rejectWithValue }) => asText(() => invoke('start_print_watcher'), rejectWithValue),
);

// Defined for completeness; no screen stops the watcher.
export const stopPrintWatcher = createAppThunk(
  'print/stopWatcher',
  (_: void, { rejectWithValue }) => asText(() => invoke('stop_print_watcher'), rejectWithValue),
);

const printSlice = createSlice({
  name: 'print',
  initialState: initialPrintState,
  reducers: {
    addDetectedPdf(state, action: PayloadAction<DetectedPdf>) {
      state.pendingPdfs.push(action.payload);
      if (!state.currentPdf) state.currentPdf = action.payload;
    },
    advanceToNextPdf(state) {
      state.pendingPdfs.shift();
      state.currentPdf = state.pendingPdfs[0] ?? null;
    },
  },
  extraReducers: (builder) => {
    builder
      .addCase(fetchPrintSettings.fulfilled, (state, { payload }) => {
        state.printFolderPath = payload.folder;
        state.printEnabled = payload.enabled;
      })
      .addCase(setPrintFolder.fulfilled, (state, { payload }) => {
        state.printFolderPath = payload;
      })
      .addCase(setPrintEnabled.fulfilled, (state, { payload }) => {
        state.printEnabled = payload;
      })
      .addCase(fetchPrintContacts.fulfilled, (state, { payload }) => {
        state.contacts = payload;
      })
      .addCase(uploadPrintFile.pending, (state) => {
        state.isUploading = true;
        state.error = null;
      })
      .addCase(uploadPrintFile.fulfilled, (state) => {
        state.isUploading = false;
      })
      .addCase(uploadPrintFile.rejected, (state, action) => {
        state.isUploading = false;
        state.error = rejectionText(action);
      })
      .addCase(dismissPrintFile.fulfilled, (state, { payload: path }) => {
        const currentWasDismissed = state.currentPdf?.path === path;
        state.pendingPdfs = state.pendingPdfs.filter((pdf) => pdf.path !== path);
        if (currentWasDismissed) state.currentPdf = state.pendingPdfs[0] ?? null;
      })
      .addCase(startPrintWatcher.rejected, (state, action) => {
        state.error = rejectionText(action);
      });
  },
});

export const { addDetectedPdf, advanceToNextPdf } = printSlice.actions;
export default printSlice.reducer;
