import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { invoke } from '../bridge';
import type {
  Contact,
  ScannedDocument,
  ScannerDevice,
  ScannerUploadRequest,
  ScanSettings,
} from '../bridge/commands';
import { asText, createAppThunk, rejectionText } from './thunk';

export interface ScannerSliceState {
  devices: ScannerDevice[];
  selectedDeviceId: string | null;
  // Always complete: what the native side leaves out reads as its default.
  scanSettings: Required<ScanSettings>;
  isListingDevices: boolean;
  isScanning: boolean;
  isUploading: boolean;
  scanResult: ScannedDocument | null;
  contacts: Contact[];
  selectedContactId: string | null;
  selectedContactType: string | null;
  error: string | null;
  uploadSuccess: boolean;
}

// The values the native side uses for a key that is absent.
export const DEFAULT_SCAN_SETTINGS: Required<ScanSettings> = { dpi: 300, colorMode: 'color', paperSize: 'letter' };

const completed = (settings: ScanSettings): Required<ScanSettings> => ({ ...DEFAULT_SCAN_SETTINGS, ...settings });

export const initialScannerState: ScannerSliceState = {
  devices: [],
  selectedDeviceId: null,
  scanSettings: DEFAULT_SCAN_SETTINGS,
  isListingDevices: false,
  isScanning: false,
  isUploading: false,
  scanResult: null,
  contacts: [],
  selectedContactId: null,
  selectedContactType: null,
  error: null,
  uploadSuccess: false,
};

export const listDevices = createAppThunk('scanner/listDevices', (_: void, { rejectWithValue }) =>
  asText(() => invoke('scanner_list_devices'), rejectWithValue),
);

export const scanDocument = createAppThunk(
  'scanner/scanDocument',
  (request: { deviceId: string; settings: ScanSettings }, { rejectWithValue }) =>
    asText(() => invoke('scanner_scan_document', { request }), rejectWithValue),
);

export const fetchScannerContacts = createAppThunk(
  'scanner/fetchContacts',
  (_: void, { rejectWithValue }) => asText(() => invoke('scanner_fetch_contacts'), rejectWithValue),
);

export const uploadScannedFile = createAppThunk(
  'scanner/uploadFile',
  (request: ScannerUploadRequest, { rejectWithValue }) =>
    asText(() => invoke('scanner_upload_file', { request }), rejectWithValue),
);

export const loadScanSettings = createAppThunk(
  'scanner/loadSettings',
  (_: void, { rejectWithValue }) => asText(() => invoke('scanner_get_settings'), rejectWithValue),
);

export const saveScanSettings = createAppThunk(
  'scanner/saveSettings',
  (settingsData: ScanSettings, { rejectWithValue }) =>
    asText(async () => {
      await invoke('scanner_save_settings', { settingsData });
      return settingsData;
    }, rejectWithValue),
);

const scannerSlice = createSlice({
  name: 'scanner',
  initialState: initialScannerState,
  reducers: {
    setSelectedDevice(state, action: PayloadAction<string | null>) {
      state.selectedDeviceId = action.payload;
    },
    updateScanSettings(state, action: PayloadAction<Partial<ScanSettings>>) {
      state.scanSettings = { ...state.scanSettings, ...action.payload };
    },
    setSelectedContact(
      state,
      action: PayloadAction<{ contactId: string | null; contactType: string | null }>,
    ) {
      state.selectedContactId = action.payload.contactId;
      state.selectedContactType = action.payload.contactType;
    },
    resetScanner(state) {
      state.scanResult = null;
      state.selectedContactId = null;
      state.selectedContactType = null;
      state.error = null;
      state.uploadSuccess = false;
    },
    clearError(state) {
      state.error = null;
    },
  },
  extraReducers: (builder) => {
    builder
      .addCase(listDevices.pending, (state) => {
        state.isListingDevices = true;
        state.error = null;
      })
      .addCase(listDevices.fulfilled, (state, { payload }) => {
        state.isListingDevices = false;
        state.devices = payload;
        if (!state.selectedDeviceId && payload.length > 0) state.selectedDeviceId = payload[0].id;
      })
      .addCase(listDevices.rejected, (state, action) => {
        state.isListingDevices = false;
        state.error = rejectionText(action);
      })
      .addCase(scanDocument.pending, (state) => {
        state.isScanning = true;
        state.error = null;
        state.scanResult = null;
        state.uploadSuccess = false;
      })
      .addCase(scanDocument.fulfilled, (state, { payload }) => {
        state.isScanning = false;
        state.scanResult = payload;
      })
      .addCase(scanDocument.rejected, (state, action) => {
        state.isScanning = false;
        state.error = rejectionText(action);
      })
      .addCase(fetchScannerContacts.fulfilled, (state, { payload }) => {
        state.contacts = payload;
      })
      .addCase(uploadScannedFile.pending, (state) => {
        state.isUploading = true;
        state.error = null;
      })
      .addCase(uploadScannedFile.fulfilled, (state) => {
        state.isUploading = false;
        state.uploadSuccess = true;
      })
      .addCase(uploadScannedFile.rejected, (state, action) => {
        state.isUploading = false;
        state.error = rejectionText(action);
      })
      .addCase(loadScanSettings.fulfilled, (state, { payload }) => {
        state.scanSettings = completed(payload);
      })
      .addCase(saveScanSettings.fulfilled, (state, { payload }) => {
        state.scanSettings = completed(payload);
      });
  },
});

export const { setSelectedDevice, updateScanSettings, setSelectedContact, resetScanner, clearError } =
  scannerSlice.actions;
export default scannerSlice.reducer;
