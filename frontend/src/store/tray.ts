import { invoke } from '../bridge';
import type { SyncStatus } from '../bridge/records';

// Shows the sync status on the tray icon; the outcome does not matter to the page.
export function pushTrayStatus(status: SyncStatus): void {
  invoke('update_tray_icon', { status }).catch(() => undefined);
}
