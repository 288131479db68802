export const CACHE_MIN_MB = 100;
export const CACHE_MAX_MB = 50_000;
export const CACHE_DEFAULT_MB = 5000;
// How long the field waits after the last keystroke before it writes.
export const CACHE_WRITE_DELAY_MS = 1200;

// The cache limit to store for what the field holds: an emptied field is the default, a number is
// rounded and held to the field's range, anything else writes nothing.
export function cacheSizeToWrite(draft: string | number): number | null {
  if (draft === '') return CACHE_DEFAULT_MB;
  const value = typeof draft === 'number' ? draft : Number(draft);
  if (!Number.isFinite(value)) return null;
  return Math.min(CACHE_MAX_MB, Math.max(CACHE_MIN_MB, Math.round(value)));
}
