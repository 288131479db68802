import { createListenerMiddleware } from '@reduxjs/toolkit';
import { invoke } from '../bridge';
import type { SyncStatus } from '../bridge/commands';
import type { RootState } from './index';
import { trayStatusAfter } from './syncSlice';

// Shows the sync status on the tray icon; the outcome does not matter to the page.
export function pushTrayStatus(status: SyncStatus): void {
  invoke('update_tray_icon', { status }).catch(() => undefined);
}

// Pushes the tray icon's status after the sync actions that change it, so that the reducers stay
// free of bridge calls. One per store.
export function createTrayListener() {
  const listener = createListenerMiddleware();
  listener.startListening({
    predicate: () => true,
    effect: (action, api) => {
      const status = trayStatusAfter(action, (api.getOriginalState() as RootState).sync.status);
      if (status) pushTrayStatus(status);
    },
  });
  return listener.middleware;
}
