import { act, fireEvent, screen, waitFor } from '@testing-library/react';
import { describe, expect, it } from 'vitest';
import { storePkce } from './auth/pkce';
import type { PendingConflict } from './bridge/commands';
import { ACCESS_REVOKED_MESSAGE, SESSION_EXPIRED_MESSAGE } from './Root';
import { useFakeBridge } from './test/fakeBridge';
import { USER } from './test/fixtures';
import { renderApp } from './test/renderApp';

const bridge = useFakeBridge();

function nativeState({ signedIn = true, driveConfigured = true, printEnabled = false } = {}) {
  bridge.current
    .answer('get_auth_state', { is_authenticated: signedIn, user: signedIn ? USER : null })
    .answer('is_drive_configured', driveConfigured)
    .answer('get_print_folder', '/home/u/Print to Quorvy')
    .answer('get_print_enabled', printEnabled)
    .answer('start_print_watcher', null)
    .answer('signout', null)
    .answer('clear_session', null)
    .answer('get_drive_folder', '/home/u/Quorvy Drive')
    .answer('update_tray_icon', null);
}

const SCREEN_TEXT: Record<string, string> = {
  '/auth': 'Sign in with Browser',
  '/setup': 'Welcome to Quorvy Desktop',
  '/dashboard': 'Dashboard',
  '/scanner': 'Scanner',
  '/bulk-upload': 'Bulk Upload',
};

describe('routes', () => {
  it.each([
    ['/settings', false, true, '/auth'],
    ['/setup', false, true, '/auth'],
    ['/somewhere', false, true, '/auth'],
    ['/auth', true, true, '/dashboard'],
    ['/auth', true, false, '/setup'],
    ['/dashboard', true, false, '/setup'],
    ['/somewhere', true, true, '/dashboard'],
    ['/scanner', true, true, '/scanner'],
    ['/bulk-upload', true, true, '/bulk-upload'],
    ['/setup', true, true, '/setup'],
  ])('%s with signed in %s and drive configured %s shows %s', async (route, signedIn, driveConfigured, expected) => {
    nativeState({ signedIn, driveConfigured });
    const { location } = renderApp(route);
    await screen.findByText(SCREEN_TEXT[expected]);
    expect(location.pathname).toBe(expected);
  });

  it('shows only the loading overlay until the sign-in state is known', async () => {
    let answer!: (v: { is_authenticated: boolean; user: null }) => void;
    nativeState();
    bridge.current.answer('get_auth_state', () => new Promise((r) => (answer = r)));
    const { location } = renderApp('/dashboard');
    await waitFor(() => expect(bridge.current.callsOf('get_auth_state')).toHaveLength(1));
    expect(screen.queryByText('Dashboard')).toBeNull();
    expect(screen.queryByText('Sign in with Browser')).toBeNull();
    act(() => answer({ is_authenticated: false, user: null }));
    await screen.findByText('Sign in with Browser');
    expect(location.pathname).toBe('/auth');
  });
});

describe('native events', () => {
  it.each([
    ['auth_revoked', 'signout', 'Access Revoked', ACCESS_REVOKED_MESSAGE],
    ['session_expired', 'clear_session', 'Session Expired', SESSION_EXPIRED_MESSAGE],
  ] as const)('%s ends the session and explains it on the sign-in screen', async (event, command, title, message) => {
    nativeState();
    const { location } = renderApp('/settings');
    await screen.findByText('Settings');
    act(() => bridge.current.emit(event, null));
    await screen.findByText(title);
    expect(screen.getByText(message)).toBeInTheDocument();
    expect(bridge.current.callsOf(command)).toHaveLength(1);
    expect(location.pathname).toBe('/auth');
  });

  it('follows navigate and signout_requested from the tray', async () => {
    nativeState();
    const { location } = renderApp('/dashboard');
    await screen.findByText('Dashboard');
    act(() => bridge.current.emit('navigate', '/settings'));
    await waitFor(() => expect(location.pathname).toBe('/settings'));
    act(() => bridge.current.emit('signout_requested', null));
    await waitFor(() => expect(location.pathname).toBe('/auth'));
    expect(bridge.current.callsOf('signout')).toHaveLength(1);
  });

  it('runs a sync and then reads the status on sync_triggered', async () => {
    nativeState();
    bridge.current
      .answer('trigger_sync', null)
      .answer('get_sync_status', { status: 'idle', last_synced_at: null, pending_changes: 0, errors: [] });
    // Away from the dashboard, whose own polling reads the status too.
    const { store } = renderApp('/bulk-upload');
    await screen.findByText('Bulk Upload');
    act(() => bridge.current.emit('sync_triggered', null));
    await waitFor(() => expect(bridge.current.callsOf('get_sync_status')).toHaveLength(1));
    const order = bridge.current.calls.map((c) => c.name).filter((n) => n.includes('sync'));
    expect(order).toEqual(['trigger_sync', 'get_sync_status']);
    expect(store.getState().sync.status).toBe('idle');
  });

  it('ignores auth_callback unless it completes the sign-in this page opened', async () => {
    nativeState({ signedIn: false });
    bridge.current.answer('exchange_code', { success: true, user: USER, error: null });
    renderApp('/auth');
    await screen.findByText('Sign in with Browser');
    act(() => bridge.current.emit('auth_callback', { code: 'c', state: 's' }));
    storePkce('verifier', 'expected');
    act(() => bridge.current.emit('auth_callback', { code: 'c', state: 'other' }));
    expect(bridge.current.callsOf('exchange_code')).toEqual([]);
    act(() => bridge.current.emit('auth_callback', { code: 'c', state: 'expected' }));
    await screen.findByText('Dashboard');
    expect(bridge.current.callsOf('exchange_code')).toEqual([
      { request: { code: 'c', code_verifier: 'verifier', state: 'expected' } },
    ]);
  });

  it('stops listening on unmount, also when a listener is registered late', async () => {
    nativeState();
    let openGate!: () => void;
    bridge.current.listenGate = new Promise((r) => (openGate = r));
    const { unmount } = renderApp('/dashboard');
    unmount();
    await act(async () => openGate());
    expect(bridge.current.listenerCount('navigate')).toBe(0);
    expect(bridge.current.listenerCount('auth_callback')).toBe(0);

    bridge.current.listenGate = null;
    const second = renderApp('/dashboard');
    await screen.findByText('Dashboard');
    expect(bridge.current.listenerCount('navigate')).toBe(1);
    second.unmount();
    expect(bridge.current.listenerCount('navigate')).toBe(0);
  });
});

describe('print watcher at sign-in', () => {
  it.each([
    [true, 1],
    [false, 0],
  ])('with printing enabled %s starts the watcher %s times', async (printEnabled, starts) => {
    nativeState({ printEnabled });
    const { store } = renderApp('/dashboard');
    await waitFor(() => expect(store.getState().print.printFolderPath).toBe('/home/u/Print to Quorvy'));
    await waitFor(() => expect(bridge.current.callsOf('start_print_watcher')).toHaveLength(starts));
    expect(store.getState().print.printEnabled).toBe(printEnabled);
  });

  it('keeps the watcher failure for the print dialog', async () => {
    nativeState({ printEnabled: true });
    bridge.current.fail('start_print_watcher', 'Failed to watch print folder: denied');
    const { store } = renderApp('/dashboard');
    await waitFor(() => expect(store.getState().print.error).toBe('Failed to watch print folder: denied'));
  });

  it('does not start it while signed out', async () => {
    nativeState({ signedIn: false, printEnabled: true });
    renderApp('/auth');
    await screen.findByText('Sign in with Browser');
    expect(bridge.current.callsOf('get_print_enabled')).toEqual([]);
  });
});

describe('conflict dialog', () => {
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
  const BUTTONS = ['Keep Local', 'Keep Server', 'Keep Both (create copy)', 'Skip for now'];
  const buttons = () => BUTTONS.map((name) => screen.getByRole('button', { name }));

  it.each([
    ['succeeds', null, 'b.docx'],
    ['fails', 'Conflict: No pending conflict for file a', 'a.docx'],
  ])('sends one answer for a double click and waits while it %s', async (_, failure, shownAfter) => {
    nativeState();
    let finish!: () => void;
    bridge.current.answer(
      'resolve_conflict',
      () => new Promise<null>((resolve, reject) => (finish = () => (failure ? reject(failure) : resolve(null)))),
    );
    // Away from the dashboard, whose polling does not matter here.
    renderApp('/bulk-upload');
    await screen.findByText('Bulk Upload');
    act(() => {
      bridge.current.emit('sync_conflict', conflict('a'));
      bridge.current.emit('sync_conflict', conflict('b'));
    });
    await screen.findByText('a.docx');

    fireEvent.click(screen.getByRole('button', { name: 'Keep Local' }));
    fireEvent.click(screen.getByRole('button', { name: 'Keep Local' }));
    fireEvent.click(screen.getByRole('button', { name: 'Skip for now' }));
    expect(bridge.current.callsOf('resolve_conflict')).toEqual([{ fileId: 'a', resolution: 'keep_local' }]);
    for (const button of buttons()) expect(button).toBeDisabled();

    await act(async () => finish());
    await screen.findByText(shownAfter);
    for (const button of buttons()) expect(button).toBeEnabled();
    if (failure) expect(screen.getByText(failure)).toBeInTheDocument();
  });
});
