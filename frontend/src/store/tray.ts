import { createListenerMiddleware } from '@reduxjs/toolkit';
import { invoke } from '../bridge';
import type { SyncStatus } from '../bridge/commands';
import { sessionExpired, signout } from './authSlice';
import type { RootState } from './index';
import { trayStatusAfter } from './syncSlice';

// Shows the sync status on the tray icon; the outcome does not matter to the page.
export function pushTrayStatus(status: SyncStatus): void {
  invoke('update_tray_icon', { status }).catch(() => undefined);
}

// A finished sign-out or session expiry empties the sync slice. Its status is pushed whatever the
// page showed before: the page may have gone back to idle without a push (a signed-out sync), so
// only an explicit push takes the previous account's "Error" or "Syncing" off the tray.
function endsSession(action: unknown): boolean {
  return signout.fulfilled.match(action) || sessionExpired.fulfilled.match(action);
}

// Pushes the tray icon's status after the actions that change it, so that the reducers stay free
// of bridge calls. One per store.
export function createTrayListener() {
  const listener = createListenerMiddleware();
  listener.startListening({
    predicate: () => true,
    effect: (action, api) => {
      const status = endsSession(action)
        ? (api.getState() as RootState).sync.status
        : trayStatusAfter(action, (api.getOriginalState() as RootState).sync.status);
      if (status) pushTrayStatus(status);
    },
  });
  return listener.middleware;
}
