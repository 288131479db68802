// Records exchanged with the native side. Keys are the native side's own (snake_case for sync,
// file, lock, settings and sign-in records; camelCase for capture and bulk-upload records).

export type SyncStatus = 'idle' | 'syncing' | 'offline' | 'error';

export interface SyncStatusReport {
  status: SyncStatus;
  last_synced_at: string | null;
  pending_changes: number;
  errors: string[];
}

export interface ActivityItem {
  id: string;
  action: 'downloaded' | 'uploaded' | 'modified' | 'deleted' | 'conflicted';
  file_name: string;
  file_path: string;
  timestamp: string;
  origin: 'local' | 'remote';
}

export interface RecentActivity {
  items: ActivityItem[];
}

export interface PendingChangeDetail {
  id: number;
  operation: string;
  entity_type: 'file' | 'folder';
  file_name: string;
  created_at: string;
}

export interface PendingConflict {
  file_id: string;
  file_name: string;
  local_path: string;
  local_modified_at: string;
  local_size: number | null;
  remote_modified_at: string;
  remote_size: number | null;
  remote_modified_by: string | null;
}

export interface LockStatus {
  file_id: string;
  is_locked: boolean;
  locked_by: string | null;
  locked_by_name: string | null;
  locked_at: string | null;
  expires_at: string | null;
  client_id: string | null;
}

export interface OpenFileResult {
  lock: LockStatus | null;
}

export interface SyncedFile {
  id: string;
  name: string;
  local_path: string | null;
  size: number | null;
  mime_type: string | null;
  visibility: 'internal' | 'client_visible' | null;
  is_downloaded: boolean;
  is_pinned: boolean;
  sync_status: 'synced' | 'modified' | 'conflict' | 'pending_download';
  remote_updated_at: string | null;
  local_updated_at: string | null;
}

export interface ScannedFile {
  name: string;
  path: string;
  size: number;
  mimeType: string;
}

export interface ScannedFolder {
  folderName: string;
  path: string;
  files: ScannedFile[];
  subfolderCount: number;
  totalSize: number;
}

export interface ScanResult {
  folders: ScannedFolder[];
  rootFiles: ScannedFile[];
  totalFiles: number;
  totalSize: number;
}

export interface Contact {
  _id: string;
  firstName?: string | null;
  lastName?: string | null;
  businessName?: string | null;
  type?: string | null;
}

export interface ContactMatch {
  contactId: string;
  contactName: string;
  contactType: string;
  score: number;
  matchTier: 'exact' | 'normalized' | 'fuzzy';
}

export interface FolderMatch {
  folderName: string;
  folderPath: string;
  matchResult: ContactMatch | null;
}

export interface BulkMatchPlan {
  matches: FolderMatch[];
  rootFiles: ScannedFile[];
  contacts: Contact[];
}

export interface UploadAssignment {
  folderName: string;
  folderPath: string;
  contactId?: string | null;
  contactType?: string | null;
  skip: boolean;
  visibility?: 'internal' | 'client_visible';
}

export interface ExecuteBulkUploadRequest {
  assignments: UploadAssignment[];
  rootFiles: ScannedFile[];
  uploadRootFiles: boolean;
}

export interface BulkUploadError {
  fileName: string;
  filePath: string;
  error: string;
}

export interface BulkUploadProgress {
  phase: 'uploading' | 'complete';
  currentFolder: string | null;
  currentFile: string | null;
  filesCompleted: number;
  filesTotal: number;
  bytesCompleted: number;
  bytesTotal: number;
  errors: BulkUploadError[];
}

export interface BulkUploadResult {
  filesUploaded: number;
  filesFailed: number;
  foldersCreated: number;
  errors: BulkUploadError[];
}

export interface DetectedPdf {
  name: string;
  path: string;
  size: number;
  detectedAt: string;
}

export interface UploadRequest {
  filePath: string;
  fileName: string;
  contactId?: string | null;
  contactType?: string | null;
  folderId?: string | null;
}

export type PrintUploadRequest = UploadRequest;
export type ScannerUploadRequest = UploadRequest;

export interface PrintUploadComplete {
  fileName: string;
  fileId: string;
}

export interface UploadFileResult {
  fileId: string;
  success: boolean;
}

export interface ScannerDevice {
  id: string;
  name: string;
}

export interface ScannedDocument {
  filePath: string;
  fileName: string;
  fileSize: number;
  pageCount: number;
}

export interface ScanSettings {
  dpi: number;
  colorMode: string;
  paperSize: string;
}

export interface ScanRequest {
  deviceId: string;
  settings: Partial<ScanSettings>;
}

export interface AppSettings {
  drive_folder_path: string;
  sync_interval_seconds: number;
  max_cache_size_mb: number;
  auto_start: boolean;
  conflict_resolution: 'ask' | 'keep_local' | 'keep_remote' | 'keep_both';
  download_on_open: boolean;
  print_folder_path: string;
  print_enabled: boolean;
  print_delete_after_upload: boolean;
}

export interface PendingAuthCallback {
  code: string;
  state: string;
}

export interface AuthUserInfo {
  id: string;
  email: string;
  name: string;
  account_id: string;
  account_name: string;
}

export interface AuthState {
  is_authenticated: boolean;
  user: AuthUserInfo | null;
}

export interface ExchangeCodeRequest {
  code: string;
  code_verifier: string;
  state: string;
}

export interface ExchangeCodeResult {
  success: boolean;
  user: AuthUserInfo | null;
  error: string | null;
}

export interface PkceChallenge {
  code_verifier: string;
  code_challenge: string;
  state: string;
}

export interface LockAutoReleased {
  fileId: string;
  wasModified: boolean;
}

// An update the update server offers: a version newer than the running one.
export interface UpdateInfo {
  version: string;
  notes: string | null;
  date: string | null;
}

// One step of an update's download: Started (with the size when known), a Progress per chunk,
// then Finished once the whole package is there.
export interface UpdateDownloadEvent {
  event: 'Started' | 'Progress' | 'Finished';
  contentLength: number | null;
  chunkLength: number | null;
}
