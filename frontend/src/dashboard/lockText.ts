import { parseNativeTime } from '../format/time';

// The time left on a lock: empty without an expiry (or with an unreadable one), "Expired" once it
// is not in the future, else whole minutes ("<1 min" below one).
export function expiryText(expiresAt: string | null | undefined, now: number): string {
  const at = parseNativeTime(expiresAt);
  if (!at) return '';
  const left = at.getTime() - now;
  if (left <= 0) return 'Expired';
  const minutes = Math.floor(left / 60_000);
  return minutes < 1 ? '<1 min' : `${minutes} min`;
}

// Whether the lock names must be looked up again: the set of locked ids changed, or an id has no
// name yet.
export function needsNameLookup(ids: string[], known: Record<string, string>, lastIds: string[]): boolean {
  if (ids.length === 0) return false;
  const sameSet =
    ids.length === lastIds.length && [...ids].sort().join('\n') === [...lastIds].sort().join('\n');
  return !sameSet || ids.some((id) => !(id in known));
}
