import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { PKCE_STATE_KEY, PKCE_VERIFIER_KEY } from '../auth/pkce';
import type { PendingAuthCallback } from '../bridge/commands';
import { useFakeBridge } from '../test/fakeBridge';
import { CHALLENGE, USER } from '../test/fixtures';
import { renderApp } from '../test/renderApp';

const bridge = useFakeBridge();

// What the native side answers for its configured web application; never the page's own guess.
const WEB_APP_URL = 'https://app.example.com';

// The pending-callback store of the native side: each check takes what is there.
let pendingCallback: PendingAuthCallback | null;
let releaseExchange: () => void;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
  pendingCallback = null;
  const exchangeDone = new Promise<void>((resolve) => (releaseExchange = resolve));
  bridge.current
    .answer('get_auth_state', { is_authenticated: false, user: null })
    .answer('get_web_app_url', WEB_APP_URL)
    .answer('start_auth', CHALLENGE)
    .answer('check_pending_auth', () => {
      const taken = pendingCallback;
      pendingCallback = null;
      return taken;
    })
    .answer('exchange_code', async () => {
      await exchangeDone;
      return { success: true, user: USER, error: null };
    })
    .answer('is_drive_configured', true)
    .answer('get_print_folder', '/home/u/Print to Quorvy')
    .answer('get_print_enabled', false);
});

afterEach(() => {
  vi.useRealTimers();
});

const ticks = async (ms: number) => {
  await act(() => vi.advanceTimersByTimeAsync(ms));
};

async function startSignIn() {
  const view = renderApp('/auth');
  fireEvent.click(await screen.findByRole('button', { name: 'Sign in with Browser' }));
  await screen.findByText('Waiting for Authentication...');
  return view;
}

const checks = () => bridge.current.callsOf('check_pending_auth').length;
const exchanges = () => bridge.current.callsOf('exchange_code');

describe('browser sign-in', () => {
  it.each([WEB_APP_URL, 'http://127.0.0.1:41234'])(
    'opens the sign-in page of the address the native side answers (%s)',
    async (origin) => {
      bridge.current.answer('get_web_app_url', origin);
      await startSignIn();
      expect(bridge.current.callsOf('desktop:open_url')).toEqual([
        { url: `${origin}/desktop-auth?code_challenge=chal%2Blenge%2F%3D&state=st%26ate%3D1` },
      ]);
      expect(sessionStorage.getItem(PKCE_VERIFIER_KEY)).toBe(CHALLENGE.code_verifier);
      expect(sessionStorage.getItem(PKCE_STATE_KEY)).toBe(CHALLENGE.state);
    },
  );

  it('polls every second and exchanges a matching result once', async () => {
    const { location } = await startSignIn();
    await ticks(999);
    expect(checks()).toBe(0);
    await ticks(1);
    expect(checks()).toBe(1);
    await ticks(1000);
    expect(checks()).toBe(2);

    pendingCallback = { code: 'code-1', state: CHALLENGE.state };
    await ticks(1000);
    expect(exchanges()).toEqual([
      { request: { code: 'code-1', code_verifier: CHALLENGE.code_verifier, state: CHALLENGE.state } },
    ]);
    expect(sessionStorage.getItem(PKCE_VERIFIER_KEY)).toBeNull();
    expect(sessionStorage.getItem(PKCE_STATE_KEY)).toBeNull();

    await ticks(5000);
    expect(checks()).toBe(3);
    releaseExchange();
    await waitFor(() => expect(location.pathname).toBe('/dashboard'));
  });

  it.each([
    ['a result of another sign-in', () => (pendingCallback = { code: 'c', state: 'other' }), 'State mismatch. Please try signing in again.'],
    [
      'a result after the proof key was lost',
      () => {
        sessionStorage.clear();
        pendingCallback = { code: 'c', state: CHALLENGE.state };
      },
      'Missing PKCE data. Please try signing in again.',
    ],
  ])('refuses %s and stops waiting', async (_, arrange, message) => {
    await startSignIn();
    arrange();
    await ticks(1000);
    expect(await screen.findByText(message)).toBeInTheDocument();
    expect(screen.getByText('Sign In Error')).toBeInTheDocument();
    expect(exchanges()).toEqual([]);
    await ticks(3000);
    expect(checks()).toBe(1);
  });

  it('exchanges once when the poll and auth_callback bring the same result', async () => {
    await startSignIn();
    pendingCallback = { code: 'code-1', state: CHALLENGE.state };
    await ticks(1000);
    act(() => bridge.current.emit('auth_callback', { code: 'code-1', state: CHALLENGE.state }));
    releaseExchange();
    await screen.findByText('Dashboard');
    expect(exchanges()).toHaveLength(1);
  });

  it('lets auth_callback win the race and stops the poll', async () => {
    await startSignIn();
    act(() => bridge.current.emit('auth_callback', { code: 'code-2', state: CHALLENGE.state }));
    pendingCallback = { code: 'code-2', state: CHALLENGE.state };
    await ticks(3000);
    expect(checks()).toBe(0);
    releaseExchange();
    await screen.findByText('Dashboard');
    expect(exchanges()).toHaveLength(1);
    expect(exchanges()[0]).toMatchObject({ request: { code: 'code-2' } });
  });

  it('cancels: stops polling, forgets the proof key and ignores a late callback', async () => {
    await startSignIn();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    await screen.findByRole('button', { name: 'Sign in with Browser' });
    expect(sessionStorage.getItem(PKCE_VERIFIER_KEY)).toBeNull();
    expect(sessionStorage.getItem(PKCE_STATE_KEY)).toBeNull();
    act(() => bridge.current.emit('auth_callback', { code: 'late', state: CHALLENGE.state }));
    await ticks(3000);
    expect(checks()).toBe(0);
    expect(exchanges()).toEqual([]);
  });

  it.each([
    ['start_auth', 'Network error: unreachable'],
    ['get_web_app_url', 'state not managed for field `state` on command `get_web_app_url`'],
  ] as const)('shows a failed %s and stays in the start view', async (command, text) => {
    bridge.current.fail(command, text);
    renderApp('/auth');
    fireEvent.click(await screen.findByRole('button', { name: 'Sign in with Browser' }));
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.queryByText('Waiting for Authentication...')).toBeNull();
    expect(bridge.current.callsOf('desktop:open_url')).toEqual([]);
    expect(sessionStorage.getItem(PKCE_STATE_KEY)).toBeNull();
  });
});

describe('manual paste of the callback address', () => {
  async function openPaste() {
    await startSignIn();
    fireEvent.click(screen.getByRole('button', { name: "Didn't open? Paste callback URL" }));
    return screen.getByRole('textbox', { name: 'Callback URL' });
  }
  const submit = () => fireEvent.click(screen.getByRole('button', { name: 'Complete sign-in' }));

  it('refuses unusable pastes with the matching text', async () => {
    const field = await openPaste();
    expect(screen.getByRole('button', { name: 'Complete sign-in' })).toBeDisabled();

    fireEvent.change(field, { target: { value: 'quorvy://auth/callback?code=abc' } });
    submit();
    expect(await screen.findByText('Could not find code and state in that URL.')).toBeInTheDocument();

    fireEvent.change(field, { target: { value: 'code=abc&state=other' } });
    submit();
    expect(
      await screen.findByText('State mismatch. The URL may be from a different sign-in attempt.'),
    ).toBeInTheDocument();

    sessionStorage.removeItem(PKCE_STATE_KEY);
    submit();
    expect(
      await screen.findByText('PKCE session expired. Click Cancel and start sign-in again.'),
    ).toBeInTheDocument();
    expect(exchanges()).toEqual([]);
  });

  it('completes sign-in from the query part alone', async () => {
    const field = await openPaste();
    fireEvent.change(field, {
      target: { value: `?code=pasted&state=${encodeURIComponent(CHALLENGE.state)}` },
    });
    submit();
    await waitFor(() => expect(exchanges()).toHaveLength(1));
    expect(exchanges()[0]).toMatchObject({ request: { code: 'pasted', state: CHALLENGE.state } });
    expect(sessionStorage.getItem(PKCE_VERIFIER_KEY)).toBeNull();
    releaseExchange();
    await screen.findByText('Dashboard');
  });
});
