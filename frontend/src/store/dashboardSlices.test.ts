import type { UnknownAction } from '@reduxjs/toolkit';
import { describe, expect, it } from 'vitest';
import type { LockStatus, PendingConflict } from '../bridge/commands';
import { sessionExpired, signout } from './authSlice';
import locks, { fetchAllLocks, initialLocksState, unlockFile } from './locksSlice';
import sync, {
  addConflict,
  dismissConflict,
  fetchPendingChangeDetails,
  fetchRecentActivity,
  initialSyncState,
  resolveConflict,
  type SyncSliceState,
} from './syncSlice';

const conflict = (id: string): PendingConflict => ({
  file_id: id,
  file_name: `${id}.docx`,
  local_path: `Contacts\\Jo\\${id}.docx`,
  local_modified_at: '2026-01-01T00:00:00.000Z',
  local_size: 10,
  remote_modified_at: '2026-01-01T00:00:01.000Z',
  remote_size: 12,
  remote_modified_by: 'Bob',
});
const resolved = (id: string) =>
  resolveConflict.fulfilled(id, 'r', { fileId: id, resolution: 'keep_local' }) as UnknownAction;
const run = (start: SyncSliceState, actions: UnknownAction[]) => actions.reduce(sync, start);
const ids = (s: SyncSliceState) => [s.conflicts.map((c) => c.file_id), s.activeConflict?.file_id ?? null];

describe('conflicts', () => {
  it.each<[string, UnknownAction[], [string[], string | null]]>([
    ['the first becomes active', [addConflict(conflict('a')), addConflict(conflict('b'))], [['a', 'b'], 'a']],
    ['a second event for a listed file adds nothing', [addConflict(conflict('a')), addConflict(conflict('a'))], [['a'], 'a']],
    ['resolving the active one shows the next', [addConflict(conflict('a')), addConflict(conflict('b')), resolved('a')], [['b'], 'b']],
    ['resolving the last closes the dialog', [addConflict(conflict('a')), resolved('a')], [[], null]],
    ['resolving a waiting one keeps the active', [addConflict(conflict('a')), addConflict(conflict('b')), resolved('b')], [['a'], 'a']],
    ['dismissing shows the first listed again', [addConflict(conflict('a')), addConflict(conflict('b')), dismissConflict()], [['a', 'b'], 'a']],
  ])('%s', (_, actions, expected) => {
    expect(ids(run(initialSyncState, actions))).toEqual(expected);
  });

  it('shows why an answer failed until the next try or dismissal', () => {
    const failed = run(initialSyncState, [
      addConflict(conflict('a')),
      resolveConflict.rejected(null, 'r', { fileId: 'a', resolution: 'skip' }, 'Conflict: No pending conflict for file a') as UnknownAction,
    ]);
    expect(failed.resolveError).toBe('Conflict: No pending conflict for file a');
    expect(ids(failed)).toEqual([['a'], 'a']);
    expect(run(failed, [resolveConflict.pending('r', { fileId: 'a', resolution: 'skip' }) as UnknownAction]).resolveError).toBeNull();
    expect(run(failed, [dismissConflict()]).resolveError).toBeNull();
  });
});

describe('sync slice across sessions', () => {
  const used: SyncSliceState = {
    ...run(initialSyncState, [addConflict(conflict('a'))]),
    status: 'error',
    lastSyncedAt: '2026-01-01T00:00:00.000Z',
    pendingChanges: 3,
    lastError: 'Network error: down',
    recentActivity: [
      { id: '1', action: 'uploaded', file_name: 'x', file_path: 'x', timestamp: '2026-01-01 00:00:00', origin: 'local' },
    ],
  };
  it.each<[string, UnknownAction]>([
    ['sign-out', signout.fulfilled(null, 'r') as UnknownAction],
    ['session expiry', sessionExpired.fulfilled(null, 'r') as UnknownAction],
  ])('%s leaves nothing of the previous account', (_, action) => {
    expect(sync(used, action)).toEqual(initialSyncState);
  });

  it('keeps everything when sign-out fails', () => {
    expect(sync(used, signout.rejected(null, 'r', undefined, 'x') as UnknownAction)).toEqual(used);
  });

  it.each<[string, UnknownAction[], Partial<SyncSliceState>]>([
    ['activity replaces the list', [fetchRecentActivity.fulfilled([], 'r', 10) as UnknownAction], { recentActivity: [] }],
    ['a failed activity read keeps the list', [fetchRecentActivity.rejected(null, 'r', 10, 'x') as UnknownAction], { recentActivity: used.recentActivity }],
    ['pending details load', [fetchPendingChangeDetails.pending('r') as UnknownAction], { pendingDetailsLoading: true }],
    [
      'pending details arrive',
      [fetchPendingChangeDetails.fulfilled([{ id: 1, operation: 'create_folder', entity_type: 'folder', file_name: 'F', created_at: 'x' }], 'r') as UnknownAction],
      { pendingDetailsLoading: false, pendingChangeDetails: [{ id: 1, operation: 'create_folder', entity_type: 'folder', file_name: 'F', created_at: 'x' }] },
    ],
  ])('%s', (_, actions, expected) => {
    expect(run(used, actions)).toMatchObject(expected);
  });
});

describe('locks slice', () => {
  const lock = (id: string): LockStatus => ({
    file_id: id,
    is_locked: true,
    locked_by: 'u2',
    locked_by_name: 'Bob',
    locked_at: null,
    expires_at: null,
    client_id: null,
  });
  it.each<[string, UnknownAction[], string[], boolean]>([
    ['a read rebuilds the map', [fetchAllLocks.fulfilled([lock('a'), lock('b')], 'r') as UnknownAction], ['a', 'b'], false],
    ['a read replaces old entries', [fetchAllLocks.fulfilled([lock('a')], 'r') as UnknownAction, fetchAllLocks.fulfilled([lock('c')], 'r') as UnknownAction], ['c'], false],
    ['a release removes its entry', [fetchAllLocks.fulfilled([lock('a'), lock('b')], 'r') as UnknownAction, unlockFile.fulfilled('a', 'r', 'a') as UnknownAction], ['b'], false],
    ['a failed read keeps them', [fetchAllLocks.fulfilled([lock('a')], 'r') as UnknownAction, fetchAllLocks.pending('r') as UnknownAction, fetchAllLocks.rejected(null, 'r', undefined, 'x') as UnknownAction], ['a'], false],
    ['sign-out empties the map', [fetchAllLocks.fulfilled([lock('a')], 'r') as UnknownAction, signout.fulfilled(null, 'r') as UnknownAction], [], false],
  ])('%s', (_, actions, keys, loading) => {
    const state = actions.reduce(locks, initialLocksState);
    expect(Object.keys(state.locks)).toEqual(keys);
    expect(state.isLoading).toBe(loading);
  });
});
