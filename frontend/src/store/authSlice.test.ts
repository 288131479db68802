import { describe, expect, it } from 'vitest';
import { useFakeBridge } from '../test/fakeBridge';
import { USER } from '../test/fixtures';
import reducer, {
  checkAuthState,
  handleAuthCallback,
  initialAuthState,
  sessionExpired,
  signout,
  type AuthSliceState,
} from './authSlice';
import { makeStore } from './index';

const signedIn: AuthSliceState = {
  ...initialAuthState,
  isLoading: false,
  isAuthenticated: true,
  user: USER,
  requiresSetup: true,
  error: 'old',
};

describe('auth reducers', () => {
  const messages = { accessRevokedMessage: 'revoked', sessionExpiredMessage: 'expired' };
  it.each([
    [
      'checkAuthState signed in without a drive',
      initialAuthState,
      checkAuthState.fulfilled({ is_authenticated: true, user: USER, driveConfigured: false }, ''),
      { isLoading: false, isAuthenticated: true, user: USER, requiresSetup: true },
    ],
    [
      'checkAuthState signed out leaves requiresSetup alone',
      { ...initialAuthState, requiresSetup: true },
      checkAuthState.fulfilled({ is_authenticated: false, user: null, driveConfigured: false }, ''),
      { isLoading: false, isAuthenticated: false, user: null, requiresSetup: true },
    ],
    [
      'checkAuthState failing signs out and keeps the text',
      signedIn,
      checkAuthState.rejected(null, '', undefined, 'Keyring error: locked'),
      { isLoading: false, isAuthenticated: false, error: 'Keyring error: locked' },
    ],
    [
      'handleAuthCallback pending clears the error',
      signedIn,
      handleAuthCallback.pending('', { code: 'c', codeVerifier: 'v', state: 's' }),
      { isLoading: true, error: null },
    ],
    [
      'handleAuthCallback success signs in and clears both messages',
      { ...initialAuthState, ...messages },
      handleAuthCallback.fulfilled(
        { success: true, user: USER, error: null, driveConfigured: true },
        '',
        { code: 'c', codeVerifier: 'v', state: 's' },
      ),
      { isLoading: false, isAuthenticated: true, user: USER, requiresSetup: false, accessRevokedMessage: null, sessionExpiredMessage: null },
    ],
    [
      'handleAuthCallback refused keeps the messages and stores the error',
      { ...initialAuthState, ...messages },
      handleAuthCallback.fulfilled(
        { success: false, user: null, error: 'Network error: Authentication required', driveConfigured: false },
        '',
        { code: 'c', codeVerifier: 'v', state: 's' },
      ),
      { isLoading: false, isAuthenticated: false, error: 'Network error: Authentication required', ...messages },
    ],
    [
      'handleAuthCallback refused without a text',
      initialAuthState,
      handleAuthCallback.fulfilled(
        { success: false, user: null, error: null, driveConfigured: false },
        '',
        { code: 'c', codeVerifier: 'v', state: 's' },
      ),
      { error: 'Authentication failed' },
    ],
    [
      'signout resets the session but keeps the revoked message',
      { ...signedIn, accessRevokedMessage: 'revoked' },
      signout.fulfilled(null, ''),
      { isAuthenticated: false, user: null, requiresSetup: false, error: null, accessRevokedMessage: 'revoked' },
    ],
    [
      'a failed sign-out changes nothing',
      signedIn,
      signout.rejected(null, '', undefined, 'boom'),
      signedIn,
    ],
    [
      'sessionExpired resets the session',
      signedIn,
      sessionExpired.fulfilled(null, ''),
      { isAuthenticated: false, user: null, requiresSetup: false, error: null },
    ],
  ])('%s', (_, before, action, expected) => {
    expect(reducer(before, action)).toMatchObject(expected);
  });
});

describe('auth actions', () => {
  const bridge = useFakeBridge();

  it('asks for the drive only when signed in', async () => {
    bridge.current.answer('get_auth_state', { is_authenticated: false, user: null });
    const store = makeStore();
    await store.dispatch(checkAuthState());
    expect(bridge.current.calls.map((c) => c.name)).toEqual(['get_auth_state']);

    bridge.current.answer('get_auth_state', { is_authenticated: true, user: USER });
    bridge.current.answer('is_drive_configured', false);
    await store.dispatch(checkAuthState());
    expect(bridge.current.calls.map((c) => c.name)).toEqual([
      'get_auth_state',
      'get_auth_state',
      'is_drive_configured',
    ]);
    expect(store.getState().auth).toMatchObject({ isAuthenticated: true, requiresSetup: true });
  });

  it('exchanges the code with the verifier under the native key names', async () => {
    bridge.current.answer('exchange_code', { success: true, user: USER, error: null });
    bridge.current.answer('is_drive_configured', true);
    const store = makeStore();
    await store.dispatch(handleAuthCallback({ code: 'c1', codeVerifier: 'v1', state: 's1' }));
    expect(bridge.current.callsOf('exchange_code')).toEqual([
      { request: { code: 'c1', code_verifier: 'v1', state: 's1' } },
    ]);
    expect(store.getState().auth).toMatchObject({ isAuthenticated: true, requiresSetup: false });
  });

  it('empties the locks on sign-out', async () => {
    bridge.current.answer('signout', null);
    const lock = {
      file_id: 'f1', is_locked: true, locked_by: 'u1', locked_by_name: 'Ana',
      locked_at: null, expires_at: null, client_id: null,
    };
    const store = makeStore({ locks: { locks: { f1: lock }, isLoading: false } });
    await store.dispatch(signout());
    expect(store.getState().locks.locks).toEqual({});
  });
});
