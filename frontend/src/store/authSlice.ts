import { createSlice, type PayloadAction } from '@reduxjs/toolkit';
import { invoke } from '../bridge';
import type { AuthState, AuthUserInfo, ExchangeCodeResult } from '../bridge/commands';
import { asText, createAppThunk, rejectionText } from './thunk';

export interface AuthSliceState {
  isAuthenticated: boolean;
  isLoading: boolean;
  user: AuthUserInfo | null;
  requiresSetup: boolean;
  error: string | null;
  accessRevokedMessage: string | null;
  sessionExpiredMessage: string | null;
}

export const initialAuthState: AuthSliceState = {
  isAuthenticated: false,
  isLoading: true,
  user: null,
  requiresSetup: false,
  error: null,
  accessRevokedMessage: null,
  sessionExpiredMessage: null,
};

export const checkAuthState = createAppThunk(
  'auth/checkAuthState',
  (_: void, { rejectWithValue }) =>
    asText(async (): Promise<AuthState & { driveConfigured: boolean }> => {
      const state = await invoke('get_auth_state');
      const driveConfigured = state.is_authenticated ? await invoke('is_drive_configured') : false;
      return { ...state, driveConfigured };
    }, rejectWithValue),
);

export interface AuthCallbackArgs {
  code: string;
  codeVerifier: string;
  state: string;
}

export const handleAuthCallback = createAppThunk(
  'auth/handleAuthCallback',
  ({ code, codeVerifier, state }: AuthCallbackArgs, { rejectWithValue }) =>
    asText(async (): Promise<ExchangeCodeResult & { driveConfigured: boolean }> => {
      const result = await invoke('exchange_code', {
        request: { code, code_verifier: codeVerifier, state },
      });
      const driveConfigured = result.success ? await invoke('is_drive_configured') : false;
      return { ...result, driveConfigured };
    }, rejectWithValue),
);

export const signout = createAppThunk('auth/signout', (_: void, { rejectWithValue }) =>
  asText(() => invoke('signout'), rejectWithValue),
);

export const sessionExpired = createAppThunk('auth/sessionExpired', (_: void, { rejectWithValue }) =>
  asText(() => invoke('clear_session'), rejectWithValue),
);

// Kept for completeness of the store's command wrappers; the sign-in screen calls start_auth itself.
export const startBrowserAuth = createAppThunk(
  'auth/startBrowserAuth',
  (_: void, { rejectWithValue }) => asText(() => invoke('start_auth'), rejectWithValue),
);

export const refreshToken = createAppThunk('auth/refreshToken', (_: void, { rejectWithValue }) =>
  asText(() => invoke('refresh_token'), rejectWithValue),
);

function signedOut(state: AuthSliceState) {
  state.isAuthenticated = false;
  state.user = null;
  state.requiresSetup = false;
  state.error = null;
}

const authSlice = createSlice({
  name: 'auth',
  initialState: initialAuthState,
  reducers: {
    clearError(state) {
      state.error = null;
    },
    setRequiresSetup(state, action: PayloadAction<boolean>) {
      state.requiresSetup = action.payload;
    },
    setAccessRevokedMessage(state, action: PayloadAction<string | null>) {
      state.accessRevokedMessage = action.payload;
    },
    setSessionExpiredMessage(state, action: PayloadAction<string | null>) {
      state.sessionExpiredMessage = action.payload;
    },
  },
  extraReducers: (builder) => {
    builder
      .addCase(checkAuthState.pending, (state) => {
        state.isLoading = true;
      })
      .addCase(checkAuthState.fulfilled, (state, { payload }) => {
        state.isLoading = false;
        state.isAuthenticated = payload.is_authenticated;
        state.user = payload.user ?? null;
        if (payload.is_authenticated) state.requiresSetup = !payload.driveConfigured;
      })
      .addCase(checkAuthState.rejected, (state, action) => {
        state.isLoading = false;
        state.isAuthenticated = false;
        state.error = rejectionText(action);
      })
      .addCase(handleAuthCallback.pending, (state) => {
        state.isLoading = true;
        state.error = null;
      })
      .addCase(handleAuthCallback.fulfilled, (state, { payload }) => {
        state.isLoading = false;
        if (payload.success) {
          state.isAuthenticated = true;
          state.user = payload.user;
          state.requiresSetup = !payload.driveConfigured;
          state.accessRevokedMessage = null;
          state.sessionExpiredMessage = null;
        } else {
          state.error = payload.error || 'Authentication failed';
        }
      })
      .addCase(handleAuthCallback.rejected, (state, action) => {
        state.isLoading = false;
        state.error = rejectionText(action);
      })
      .addCase(signout.fulfilled, signedOut)
      .addCase(sessionExpired.fulfilled, signedOut);
  },
});

export const { clearError, setRequiresSetup, setAccessRevokedMessage, setSessionExpiredMessage } =
  authSlice.actions;
export default authSlice.reducer;
