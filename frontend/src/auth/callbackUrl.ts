import type { PendingAuthCallback } from '../bridge/commands';

// Reads the code and state out of a pasted sign-in callback: either the whole address
// (quorvy://auth/callback?code=...&state=...) or only its query. Both parameters must be present;
// an empty value counts as present, and a repeated one keeps its last value, as when the program
// itself receives the callback link.
export function parseCallbackInput(text: string): PendingAuthCallback | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;

  let params: URLSearchParams;
  if (trimmed.includes('://')) {
    try {
      params = new URL(trimmed).searchParams;
    } catch {
      return null;
    }
  } else {
    params = new URLSearchParams(trimmed.startsWith('?') ? trimmed.slice(1) : trimmed);
  }

  const codes = params.getAll('code');
  const states = params.getAll('state');
  if (codes.length === 0 || states.length === 0) return null;
  return { code: codes[codes.length - 1], state: states[states.length - 1] };
}
