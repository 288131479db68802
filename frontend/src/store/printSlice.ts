import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { invoke } from '../bridge';
import type { Contact, DetectedPdf } from '../bridge/records';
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

const initialState: PrintSliceState = {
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

export const startPrintWatcher = createAppThunk(
  'print/startWatcher',
  (_: void, { rejectWithValue }) => asText(() => invoke('start_print_watcher'), rejectWithValue),
);

const printSlice = createSlice({
  name: 'print',
  initialState,
  reducers: {
    addDetectedPdf(state, action: PayloadAction<DetectedPdf>) {
      state.pendingPdfs.push(action.payload);
      if (!state.currentPdf) state.currentPdf = action.payload;
    },
  },
  extraReducers: (builder) => {
    builder
      .addCase(fetchPrintSettings.fulfilled, (state, { payload }) => {
        state.printFolderPath = payload.folder;
        state.printEnabled = payload.enabled;
      })
      .addCase(startPrintWatcher.rejected, (state, action) => {
        state.error = rejectionText(action);
      });
  },
});

export const { addDetectedPdf } = printSlice.actions;
export default printSlice.reducer;
