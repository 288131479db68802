// The proof-key values of an open browser sign-in, kept in the web view's session storage from
// "Sign in with Browser" until the code exchange is dispatched or the sign-in is cancelled.

export const PKCE_VERIFIER_KEY = 'pkce_code_verifier';
export const PKCE_STATE_KEY = 'pkce_state';

export interface StoredPkce {
  verifier: string;
  state: string;
}

export function storePkce(verifier: string, state: string): void {
  sessionStorage.setItem(PKCE_VERIFIER_KEY, verifier);
  sessionStorage.setItem(PKCE_STATE_KEY, state);
}

// Null when either value is missing.
export function readPkce(): StoredPkce | null {
  const verifier = sessionStorage.getItem(PKCE_VERIFIER_KEY);
  const state = sessionStorage.getItem(PKCE_STATE_KEY);
  if (!verifier || !state) return null;
  return { verifier, state };
}

export function clearPkce(): void {
  sessionStorage.removeItem(PKCE_VERIFIER_KEY);
  sessionStorage.removeItem(PKCE_STATE_KEY);
}
