import type { UnknownAction } from '@reduxjs/toolkit';
import { describe, expect, it } from 'vitest';
import type { BulkMatchPlan, BulkUploadResult, DetectedPdf } from '../bridge/commands';
import bulkUpload, {
  executeUpload,
  initialBulkUploadState,
  matchContacts,
  resetBulkUpload,
  runHadFailures,
  updateAssignment,
} from './bulkUploadSlice';
import print, {
  addDetectedPdf,
  advanceToNextPdf,
  dismissPrintFile,
  initialPrintState,
  uploadPrintFile,
} from './printSlice';
import scanner, {
  initialScannerState,
  listDevices,
  resetScanner,
  scanDocument,
  setSelectedContact,
  updateScanSettings,
  loadScanSettings,
  saveScanSettings,
  uploadScannedFile,
} from './scannerSlice';

const pdf = (name: string): DetectedPdf => ({
  name,
  path: `/p/${name}`,
  size: 10,
  detectedAt: '2026-01-01T00:00:00.000Z',
});
const fulfilled = (thunk: { fulfilled: (...a: never[]) => UnknownAction }, payload: unknown) =>
  (thunk.fulfilled as (p: unknown, id: string, arg: unknown) => UnknownAction)(payload, 'r', undefined);
const rejected = (thunk: { rejected: (...a: never[]) => UnknownAction }, text: string) =>
  (thunk.rejected as (e: null, id: string, arg: unknown, p: string) => UnknownAction)(null, 'r', undefined, text);
const pending = (thunk: { pending: (...a: never[]) => UnknownAction }) =>
  (thunk.pending as (id: string, arg: unknown) => UnknownAction)('r', undefined);

const run = <S>(reducer: (s: S | undefined, a: UnknownAction) => S, start: S, actions: UnknownAction[]) =>
  actions.reduce(reducer, start);

describe('print queue', () => {
  it.each<[string, UnknownAction[], string[], string | null]>([
    ['first detection becomes current', [addDetectedPdf(pdf('a'))], ['a'], 'a'],
    ['later ones only queue', [addDetectedPdf(pdf('a')), addDetectedPdf(pdf('b'))], ['a', 'b'], 'a'],
    ['skip shows the next', [addDetectedPdf(pdf('a')), addDetectedPdf(pdf('b')), advanceToNextPdf()], ['b'], 'b'],
    ['skip of the last empties', [addDetectedPdf(pdf('a')), advanceToNextPdf()], [], null],
    [
      'dismiss removes every entry of the path',
      [addDetectedPdf(pdf('a')), addDetectedPdf(pdf('b')), addDetectedPdf(pdf('a')), fulfilled(dismissPrintFile, '/p/a')],
      ['b'],
      'b',
    ],
    [
      'dismiss of a queued path keeps the current one',
      [addDetectedPdf(pdf('a')), addDetectedPdf(pdf('b')), fulfilled(dismissPrintFile, '/p/b')],
      ['a'],
      'a',
    ],
    [
      'three in a row: skip, then dismiss',
      [addDetectedPdf(pdf('a')), addDetectedPdf(pdf('b')), addDetectedPdf(pdf('c')), advanceToNextPdf(), fulfilled(dismissPrintFile, '/p/b')],
      ['c'],
      'c',
    ],
  ])('%s', (_, actions, queue, current) => {
    const state = run(print, initialPrintState, actions);
    expect(state.pendingPdfs.map((p) => p.name)).toEqual(queue);
    expect(state.currentPdf?.name ?? null).toBe(current);
  });

  it('keeps an upload failure until the next upload starts', () => {
    const failed = run(print, initialPrintState, [pending(uploadPrintFile), rejected(uploadPrintFile, 'No network')]);
    expect(failed).toMatchObject({ isUploading: false, error: 'No network' });
    expect(run(print, failed, [advanceToNextPdf()]).error).toBe('No network');
    expect(run(print, failed, [pending(uploadPrintFile)])).toMatchObject({ isUploading: true, error: null });
  });
});

describe('scanner slice', () => {
  const devices = [{ id: 'd1', name: 'One' }, { id: 'd2', name: 'Two' }];
  it.each<[string, Partial<typeof initialScannerState>, UnknownAction[], Partial<typeof initialScannerState>]>([
    ['listing selects the first device', {}, [pending(listDevices), fulfilled(listDevices, devices)], { selectedDeviceId: 'd1', isListingDevices: false }],
    ['listing keeps a chosen device', { selectedDeviceId: 'd2' }, [fulfilled(listDevices, devices)], { selectedDeviceId: 'd2' }],
    ['an empty list selects nothing', {}, [fulfilled(listDevices, [])], { selectedDeviceId: null }],
    ['a failed listing keeps the text', {}, [pending(listDevices), rejected(listDevices, 'Scanner service not available')], { error: 'Scanner service not available', isListingDevices: false }],
    [
      'a new scan clears the previous result and success',
      { scanResult: { filePath: '/s', fileName: 's', fileSize: 1, pageCount: 1 }, uploadSuccess: true, error: 'x' },
      [pending(scanDocument)],
      { scanResult: null, uploadSuccess: false, error: null, isScanning: true },
    ],
    ['settings merge', {}, [updateScanSettings({ dpi: 600 })], { scanSettings: { dpi: 600, colorMode: 'color', paperSize: 'letter' } }],
    [
      'loaded settings take the defaults for keys the answer leaves out',
      { scanSettings: { dpi: 600, colorMode: 'bw', paperSize: 'a4' } },
      [fulfilled(loadScanSettings, { dpi: 150 })],
      { scanSettings: { dpi: 150, colorMode: 'color', paperSize: 'letter' } },
    ],
    [
      'saved settings are kept complete',
      {},
      [fulfilled(saveScanSettings, { colorMode: 'gray' })],
      { scanSettings: { dpi: 300, colorMode: 'gray', paperSize: 'letter' } },
    ],
    ['a failed upload keeps the document', { scanResult: { filePath: '/s', fileName: 's', fileSize: 1, pageCount: 1 } }, [pending(uploadScannedFile), rejected(uploadScannedFile, 'boom')], { error: 'boom', uploadSuccess: false, isUploading: false, scanResult: { filePath: '/s', fileName: 's', fileSize: 1, pageCount: 1 } }],
    ['upload success', {}, [pending(uploadScannedFile), fulfilled(uploadScannedFile, { fileId: 'f', success: true })], { uploadSuccess: true, isUploading: false }],
    [
      'reset keeps devices, settings and contacts',
      { devices, contacts: [{ _id: 'c' }], scanSettings: { dpi: 150, colorMode: 'bw', paperSize: 'a4' }, scanResult: { filePath: '/s', fileName: 's', fileSize: 1, pageCount: 1 }, uploadSuccess: true },
      [setSelectedContact({ contactId: 'c', contactType: 'individual' }), resetScanner()],
      { devices, contacts: [{ _id: 'c' }], scanSettings: { dpi: 150, colorMode: 'bw', paperSize: 'a4' }, scanResult: null, uploadSuccess: false, selectedContactId: null, selectedContactType: null },
    ],
  ])('%s', (_, start, actions, expected) => {
    expect(run(scanner, { ...initialScannerState, ...start }, actions)).toMatchObject(expected);
  });
});

describe('bulk upload slice', () => {
  const plan: BulkMatchPlan = {
    matches: [
      { folderName: 'Jo', folderPath: '/b/Jo', matchResult: { contactId: 'c1', contactName: 'Jo', contactType: 'individual', score: 100, matchTier: 'exact' } },
      { folderName: 'Zed', folderPath: '/b/Zed', matchResult: null },
    ],
    rootFiles: [],
    contacts: [],
  };
  const result: BulkUploadResult = { filesUploaded: 2, filesFailed: 0, foldersCreated: 1, errors: [] };

  it('builds one assignment per match and goes to review', () => {
    const state = run(bulkUpload, initialBulkUploadState, [pending(matchContacts), fulfilled(matchContacts, plan)]);
    expect(state.step).toBe('review');
    expect(state.assignments).toEqual([
      { folderName: 'Jo', folderPath: '/b/Jo', contactId: 'c1', contactType: 'individual', skip: false, visibility: 'internal' },
      { folderName: 'Zed', folderPath: '/b/Zed', contactId: null, contactType: null, skip: false, visibility: 'internal' },
    ]);
    const edited = run(bulkUpload, state, [updateAssignment({ index: 1, assignment: { skip: true } }), updateAssignment({ index: 7, assignment: { skip: true } })]);
    expect(edited.assignments.map((a) => a.skip)).toEqual([false, true]);
  });

  it.each<[string, UnknownAction[], Partial<typeof initialBulkUploadState>]>([
    ['upload starts', [pending(executeUpload)], { step: 'uploading', isUploading: true }],
    ['upload ends', [pending(executeUpload), fulfilled(executeUpload, result)], { step: 'complete', isUploading: false, result }],
    ['upload fails', [pending(executeUpload), rejected(executeUpload, 'Network error: down')], { step: 'complete', isUploading: false, error: 'Network error: down', result: null }],
    ['a run that ends after the wizard was left is ignored', [pending(executeUpload), resetBulkUpload(), fulfilled(executeUpload, result)], { step: 'select', result: null }],
  ])('%s', (_, actions, expected) => {
    expect(run(bulkUpload, initialBulkUploadState, actions)).toMatchObject(expected);
  });

  // A run's outcome belongs to the wizard that started it, by the thunk's request id.
  const upload = (id: string) => ({
    pending: executeUpload.pending(id, { assignments: [], rootFiles: [], uploadRootFiles: false }) as UnknownAction,
    fulfilled: executeUpload.fulfilled(result, id, { assignments: [], rootFiles: [], uploadRootFiles: false }) as UnknownAction,
    rejected: executeUpload.rejected(null, id, { assignments: [], rootFiles: [], uploadRootFiles: false }, 'Network error: down') as UnknownAction,
  });
  it.each<[string, 'fulfilled' | 'rejected']>([
    ['result', 'fulfilled'],
    ['failure', 'rejected'],
  ])("an earlier run's %s does not complete a later run", (_, end) => {
    const [first, second] = [upload('first'), upload('second')];
    const later = run(bulkUpload, initialBulkUploadState, [first.pending, resetBulkUpload(), second.pending, first[end]]);
    expect(later).toMatchObject({ step: 'uploading', isUploading: true, result: null, error: null });
    expect(run(bulkUpload, later, [second.fulfilled])).toMatchObject({ step: 'complete', isUploading: false, result });
  });

  it.each<[string, BulkUploadResult | null, boolean]>([
    ['no result', null, true],
    ['clean run', result, false],
    ['failed files', { ...result, filesFailed: 1 }, true],
    ['errors without failed files', { ...result, errors: [{ fileName: 'Zed', filePath: '/b/Zed', error: 'Failed to create folder' }] }, true],
  ])('run with failures: %s', (_, value, expected) => {
    expect(runHadFailures(value)).toBe(expected);
  });
});
