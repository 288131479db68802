import { appVersion, invoke, listen, restartProgram } from '../bridge';
import type { UpdateDownloadEvent, UpdateInfo } from '../bridge/commands';

// What the update provider needs of the program: its version, a check of the update server, the
// download and installation with progress, and the restart.
export interface Updater {
  version(): Promise<string>;
  check(): Promise<UpdateInfo | null>;
  downloadAndInstall(onEvent: (event: UpdateDownloadEvent) => void): Promise<void>;
  relaunch(): Promise<void>;
}

export const nativeUpdater: Updater = {
  version: appVersion,
  check: () => invoke('check_for_update'),
  async downloadAndInstall(onEvent) {
    const unlisten = await listen('update_download_progress', onEvent);
    try {
      await invoke('install_update');
    } finally {
      unlisten();
    }
  },
  relaunch: restartProgram,
};

export const CHECK_INTERVAL_MS = 3_600_000;

export type UpdateStatus = 'idle' | 'checking' | 'available' | 'uptodate' | 'error';

// Whether a focus or visibility change starts a silent check: only on a visible page, never
// while a check runs or an update waits, and at most once per interval.
export function shouldCheckOnFocus(p: {
  hidden: boolean;
  status: UpdateStatus;
  lastCheck: number;
  now: number;
  interval?: number;
}): boolean {
  if (p.hidden || p.status === 'checking' || p.status === 'available') return false;
  return p.now - p.lastCheck >= (p.interval ?? CHECK_INTERVAL_MS);
}

export interface DownloadProgress {
  downloaded: number;
  total: number;
  percent: number;
}

// The progress after one download event.
export function applyDownloadEvent(p: DownloadProgress, e: UpdateDownloadEvent): DownloadProgress {
  switch (e.event) {
    case 'Started':
      return { ...p, total: e.contentLength ?? 0 };
    case 'Progress': {
      const downloaded = p.downloaded + (e.chunkLength ?? 0);
      const percent = p.total > 0 ? Math.round((downloaded / p.total) * 100) : p.percent;
      return { ...p, downloaded, percent };
    }
    case 'Finished':
      return { ...p, percent: 100 };
  }
}
