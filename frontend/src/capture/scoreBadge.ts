import type { ContactMatch } from '../bridge/commands';

// The badge of a folder's match: colour and text.
export function scoreBadge(match: ContactMatch | null): { color: string; label: string } {
  if (!match) return { color: 'red', label: 'No Match' };
  const score = ` (${match.score})`;
  if (match.score >= 95) {
    return { color: 'green', label: (match.matchTier === 'exact' ? 'Exact' : 'Normalized') + score };
  }
  if (match.score >= 50) return { color: 'yellow', label: 'Fuzzy' + score };
  return { color: 'red', label: 'Low' + score };
}
