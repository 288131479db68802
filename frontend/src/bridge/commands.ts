import type * as R from './records';

type None = Record<never, never>;
type FileIdArgs = { fileId: string };

// Every native command: its argument object and its answer on success.
export interface Commands {
  get_sync_status: { args: None; result: R.SyncStatusReport };
  trigger_sync: { args: None; result: null };
  get_recent_activity: { args: { limit?: number | null }; result: R.RecentActivity };
  update_tray_icon: { args: { status: R.SyncStatus }; result: null };
  initialize_drive: { args: None; result: string };
  get_pending_changes_detail: { args: None; result: R.PendingChangeDetail[] };
  clear_activity_history: { args: None; result: null };
  get_pending_conflicts: { args: None; result: R.PendingConflict[] };
  resolve_conflict: {
    args: { fileId: string; resolution: 'keep_local' | 'keep_remote' | 'keep_both' | 'skip' };
    result: null;
  };
  open_file: { args: FileIdArgs; result: { lock: R.LockStatus | null } };
  get_file_info: { args: FileIdArgs; result: R.SyncedFile };
  download_file: { args: FileIdArgs; result: string };
  list_synced_files: { args: None; result: R.SyncedFile[] };
  toggle_file_visibility: { args: FileIdArgs; result: 'internal' | 'client_visible' };
  is_on_demand_supported: { args: None; result: boolean };
  pin_file: { args: FileIdArgs; result: R.SyncedFile };
  unpin_file: { args: FileIdArgs; result: null };
  lock_file: { args: FileIdArgs; result: R.LockStatus };
  get_lock_status: { args: FileIdArgs; result: R.LockStatus };
  unlock_file: { args: FileIdArgs; result: null };
  get_all_locks: { args: None; result: R.LockStatus[] };
  get_file_names: { args: { fileIds: string[] }; result: Record<string, string> };
  bulk_scan_directory: { args: { path: string }; result: R.ScanResult };
  bulk_match_contacts: { args: { scanResult: R.ScanResult }; result: R.BulkMatchPlan };
  bulk_execute_upload: { args: { request: R.ExecuteBulkUploadRequest }; result: R.BulkUploadResult };
  get_print_folder: { args: None; result: string };
  set_print_folder: { args: { path: string }; result: null };
  get_print_enabled: { args: None; result: boolean };
  set_print_enabled: { args: { enabled: boolean }; result: null };
  print_upload_file: { args: { request: R.UploadRequest }; result: R.UploadFileResult };
  print_fetch_contacts: { args: None; result: R.Contact[] };
  print_dismiss_file: { args: { path: string }; result: null };
  start_print_watcher: { args: None; result: null };
  stop_print_watcher: { args: None; result: null };
  scanner_list_devices: { args: None; result: R.ScannerDevice[] };
  scanner_scan_document: { args: { request: R.ScanRequest }; result: R.ScannedDocument };
  scanner_fetch_contacts: { args: None; result: R.Contact[] };
  scanner_upload_file: { args: { request: R.UploadRequest }; result: R.UploadFileResult };
  scanner_get_settings: { args: None; result: R.ScanSettings };
  scanner_save_settings: { args: { settingsData: Partial<R.ScanSettings> }; result: null };
  get_settings: { args: None; result: R.AppSettings };
  update_setting: { args: { key: string; value: string }; result: null };
  open_drive_folder: { args: None; result: null };
  is_drive_configured: { args: None; result: boolean };
  get_drive_folder: { args: None; result: string };
  set_drive_folder: { args: { path: string }; result: null };
  check_pending_auth: { args: None; result: R.PendingAuthCallback | null };
  get_auth_state: { args: None; result: R.AuthState };
  refresh_token: { args: None; result: boolean };
  clear_session: { args: None; result: null };
  signout: { args: None; result: null };
  exchange_code: { args: { request: R.ExchangeCodeRequest }; result: R.ExchangeCodeResult };
  start_auth: { args: None; result: R.PkceChallenge };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];

// Every native event and its payload.
export interface Events {
  auth_callback: R.PendingAuthCallback;
  auth_revoked: null;
  session_expired: null;
  signout_requested: null;
  sync_triggered: null;
  navigate: string;
  sync_conflict: R.PendingConflict;
  print_pdf_detected: R.DetectedPdf;
  bulk_upload_progress: R.BulkUploadProgress;
  drive_move_started: string;
  drive_move_completed: string;
  drive_move_failed: string;
  print_upload_complete: { fileName: string; fileId: string };
  files_changed: null;
  lock_auto_released: { fileId: string; wasModified: boolean };
}

export type EventName = keyof Events;

type ArgKeys = { [K in CommandName]: readonly (keyof CommandArgs<K> & string)[] };

// The argument keys of every command, kept beside the types so that a test can hold both
// against the shared contract file.
export const COMMAND_ARG_KEYS = {
  get_sync_status: [],
  trigger_sync: [],
  get_recent_activity: ['limit'],
  update_tray_icon: ['status'],
  initialize_drive: [],
  get_pending_changes_detail: [],
  clear_activity_history: [],
  get_pending_conflicts: [],
  resolve_conflict: ['fileId', 'resolution'],
  open_file: ['fileId'],
  get_file_info: ['fileId'],
  download_file: ['fileId'],
  list_synced_files: [],
  toggle_file_visibility: ['fileId'],
  is_on_demand_supported: [],
  pin_file: ['fileId'],
  unpin_file: ['fileId'],
  lock_file: ['fileId'],
  get_lock_status: ['fileId'],
  unlock_file: ['fileId'],
  get_all_locks: [],
  get_file_names: ['fileIds'],
  bulk_scan_directory: ['path'],
  bulk_match_contacts: ['scanResult'],
  bulk_execute_upload: ['request'],
  get_print_folder: [],
  set_print_folder: ['path'],
  get_print_enabled: [],
  set_print_enabled: ['enabled'],
  print_upload_file: ['request'],
  print_fetch_contacts: [],
  print_dismiss_file: ['path'],
  start_print_watcher: [],
  stop_print_watcher: [],
  scanner_list_devices: [],
  scanner_scan_document: ['request'],
  scanner_fetch_contacts: [],
  scanner_upload_file: ['request'],
  scanner_get_settings: [],
  scanner_save_settings: ['settingsData'],
  get_settings: [],
  update_setting: ['key', 'value'],
  open_drive_folder: [],
  is_drive_configured: [],
  get_drive_folder: [],
  set_drive_folder: ['path'],
  check_pending_auth: [],
  get_auth_state: [],
  refresh_token: [],
  clear_session: [],
  signout: [],
  exchange_code: ['request'],
  start_auth: [],
} as const satisfies ArgKeys;

export const EVENT_NAMES: readonly EventName[] = [
  'auth_callback',
  'auth_revoked',
  'session_expired',
  'signout_requested',
  'sync_triggered',
  'navigate',
  'sync_conflict',
  'print_pdf_detected',
  'bulk_upload_progress',
  'drive_move_started',
  'drive_move_completed',
  'drive_move_failed',
  'print_upload_complete',
  'files_changed',
  'lock_auto_released',
];
