import { fireEvent, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { useFakeBridge } from '../test/fakeBridge';
import { USER } from '../test/fixtures';
import { renderApp } from '../test/renderApp';

const bridge = useFakeBridge();

beforeEach(() => {
  bridge.current
    .answer('get_auth_state', { is_authenticated: true, user: USER })
    .answer('is_drive_configured', false)
    .answer('get_print_folder', '/home/u/Print to Quorvy')
    .answer('get_print_enabled', false)
    .answer('get_drive_folder', '/home/u/Quorvy Drive')
    .answer('set_drive_folder', null)
    .answer('initialize_drive', '/data/Drive');
});

const folderField = () => screen.getByRole('textbox', { name: 'Sync folder' });
const cont = () => fireEvent.click(screen.getByRole('button', { name: 'Continue' }));

describe('set-up screen', () => {
  it('moves the drive to the chosen folder, prepares it and goes on to the dashboard', async () => {
    bridge.current.answer('desktop:pick_folder', '/data/Drive');
    const { location, store } = renderApp('/dashboard');
    await screen.findByText('Welcome to Quorvy Desktop');
    expect(location.pathname).toBe('/setup');
    await waitFor(() => expect(folderField()).toHaveValue('/home/u/Quorvy Drive'));

    fireEvent.click(screen.getByRole('button', { name: 'Browse' }));
    await waitFor(() => expect(folderField()).toHaveValue('/data/Drive'));
    expect(bridge.current.callsOf('desktop:pick_folder')).toEqual([
      { title: 'Select Quorvy Drive Location', defaultPath: null },
    ]);

    cont();
    await screen.findByText('Location: /data/Drive');
    expect(bridge.current.calls.map((c) => c.name).slice(-2)).toEqual([
      'set_drive_folder',
      'initialize_drive',
    ]);
    expect(bridge.current.callsOf('set_drive_folder')).toEqual([{ path: '/data/Drive' }]);

    fireEvent.click(screen.getByRole('button', { name: 'Start Syncing' }));
    await screen.findByText('Dashboard');
    expect(location.pathname).toBe('/dashboard');
    expect(store.getState().auth.requiresSetup).toBe(false);
  });

  it.each([
    ['set_drive_folder', 'Target folder is not empty: /home/u/Quorvy Drive'],
    ['initialize_drive', 'Failed to initialize drive: permission denied'],
  ] as const)('shows a failure of %s and stays on the first step', async (command, text) => {
    bridge.current.fail(command, text);
    renderApp('/setup');
    await waitFor(() => expect(folderField()).toHaveValue('/home/u/Quorvy Drive'));
    cont();
    expect(await screen.findByText(text)).toBeInTheDocument();
    expect(screen.getByText('Setup error')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Continue' })).toBeEnabled();
    expect(screen.queryByRole('button', { name: 'Start Syncing' })).toBeNull();
    if (command === 'set_drive_folder') expect(bridge.current.callsOf('initialize_drive')).toEqual([]);
  });
});
