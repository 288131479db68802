import { describe, expect, it } from 'vitest';
import type { SyncStatus, SyncStatusReport } from '../bridge/commands';
import { useFakeBridge } from '../test/fakeBridge';
import { sessionExpired, signout } from './authSlice';
import { makeStore, rootReducer } from './index';
import reducer, { fetchStatus, triggerSync } from './syncSlice';

const bridge = useFakeBridge();

const report = (status: SyncStatus): SyncStatusReport => ({
  status,
  last_synced_at: null,
  pending_changes: 0,
  errors: [],
});
const read = (status: SyncStatus) => fetchStatus.fulfilled(report(status), '');
const failedSync = (text: string) => triggerSync.rejected(null, '', undefined, text);

const trayPushes = () => bridge.current.callsOf('update_tray_icon').map((a) => a.status);

describe('sync status and the tray icon', () => {
  it.each([
    ['a read of the same status', 'idle', read('idle'), 'idle', []],
    ['a read of another status', 'idle', read('syncing'), 'syncing', ['syncing']],
    ['a failed read', 'error', fetchStatus.rejected(null, '', undefined, 'Database error'), 'error', ['error']],
    ['a started sync', 'syncing', triggerSync.pending(''), 'syncing', ['syncing']],
    ['a finished sync', 'syncing', triggerSync.fulfilled(true, ''), 'syncing', []],
    ['a sync already running', 'syncing', failedSync('Already syncing'), 'syncing', []],
    ['a drive under maintenance', 'syncing', failedSync('Drive under maintenance'), 'syncing', []],
    ['a signed-out sync', 'error', failedSync('Unauthenticated'), 'error', []],
    ['an offline sync', 'offline', failedSync('Conflict: Offline: no route'), 'offline', ['offline']],
    ['any other failure', 'syncing', failedSync('Network error: timed out'), 'error', ['error']],
    // The emptied slice reaches the tray, also when the page already showed idle without a push.
    ['a sign-out after an error', 'error', signout.fulfilled(null, ''), 'idle', ['idle']],
    ['a sign-out after a signed-out sync', 'idle', signout.fulfilled(null, ''), 'idle', ['idle']],
    ['a session expiry while offline', 'offline', sessionExpired.fulfilled(null, ''), 'idle', ['idle']],
    ['a failed sign-out', 'error', signout.rejected(null, '', undefined, 'x'), 'error', []],
  ] as const)('%s', (_, before, action, status, pushes) => {
    const preloaded = { sync: { ...reducer(undefined, { type: 'init' }), status: before } };

    // The reducers alone only compute the state: no bridge call.
    const state = rootReducer(preloaded as ReturnType<typeof rootReducer>, action);
    expect(state.sync.status).toBe(status);
    expect(bridge.current.calls).toEqual([]);

    // The store pushes to the tray exactly on the actions that change the icon.
    const store = makeStore(preloaded);
    store.dispatch(action);
    expect(store.getState().sync.status).toBe(status);
    expect(trayPushes()).toEqual(pushes);
  });

  // The service refuses the session while the page still holds it: the page shows what the
  // native side reports, not a synced drive.
  it('follows the native status after an unauthenticated sync', async () => {
    bridge.current
      .fail('trigger_sync', 'Unauthenticated')
      .answer('get_auth_state', { is_authenticated: true, user: null })
      .answer('is_drive_configured', true)
      .answer('get_sync_status', report('error'))
      .answer('update_tray_icon', null);
    const store = makeStore();
    await store.dispatch(triggerSync());
    expect(store.getState().sync).toMatchObject({ status: 'error', lastError: 'Unauthenticated' });
    expect(trayPushes()).toEqual(['syncing', 'error']);
  });

  it('pushes from the running thunks: a started and a failed sync', async () => {
    bridge.current.fail('trigger_sync', 'Offline').answer('update_tray_icon', null);
    const store = makeStore();
    await store.dispatch(triggerSync());
    expect(trayPushes()).toEqual(['syncing', 'offline']);
    expect(store.getState().sync).toMatchObject({ status: 'offline', lastError: 'Offline' });
  });
});
