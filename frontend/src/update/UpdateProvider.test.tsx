import { MantineProvider } from '@mantine/core';
import { act, fireEvent, render, renderHook, screen, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import type { UpdateDownloadEvent, UpdateInfo } from '../bridge/commands';
import { theme } from '../theme';
import { UpdateProvider, useUpdate, type UpdateContextValue } from './UpdateProvider';
import { applyDownloadEvent, shouldCheckOnFocus, type Updater, type UpdateStatus } from './updater';

const MINUTE = 60_000;

describe('focus check throttle', () => {
  it.each<[string, boolean, UpdateStatus, number, boolean]>([
    ['30 minutes after the last check', false, 'uptodate', 30 * MINUTE, false],
    ['61 minutes after the last check', false, 'uptodate', 61 * MINUTE, true],
    ['exactly one hour', false, 'error', 60 * MINUTE, true],
    ['hidden page', true, 'uptodate', 61 * MINUTE, false],
    ['an update already waits', false, 'available', 600 * MINUTE, false],
    ['a check is running', false, 'checking', 600 * MINUTE, false],
  ])('%s', (_, hidden, status, elapsed, expected) => {
    expect(shouldCheckOnFocus({ hidden, status, lastCheck: 1_000, now: 1_000 + elapsed })).toBe(expected);
  });
});

describe('download progress', () => {
  const run = (events: UpdateDownloadEvent[]) =>
    events.reduce(applyDownloadEvent, { downloaded: 0, total: 0, percent: 0 });
  const ev = (event: UpdateDownloadEvent['event'], n: number | null = null): UpdateDownloadEvent => ({
    event,
    contentLength: event === 'Started' ? n : null,
    chunkLength: event === 'Progress' ? n : null,
  });

  it.each<[string, UpdateDownloadEvent[], { downloaded: number; total: number; percent: number }]>([
    ['known size', [ev('Started', 2000), ev('Progress', 500), ev('Progress', 499)], { downloaded: 999, total: 2000, percent: 50 }],
    ['unknown size stays at 0', [ev('Started'), ev('Progress', 500)], { downloaded: 500, total: 0, percent: 0 }],
    ['finished is 100', [ev('Started'), ev('Progress', 500), ev('Finished')], { downloaded: 500, total: 0, percent: 100 }],
  ])('%s', (_, events, expected) => {
    expect(run(events)).toEqual(expected);
  });
});

function fakeUpdater(found: UpdateInfo | null) {
  const updater = {
    version: vi.fn(async () => '1.0.0'),
    check: vi.fn(async (): Promise<UpdateInfo | null> => found),
    downloadAndInstall: vi.fn(async (_: (e: UpdateDownloadEvent) => void) => undefined),
    relaunch: vi.fn(async () => undefined),
  } satisfies Updater;
  return updater;
}

function mount(updater: Updater, now: () => number) {
  const seen: { value: UpdateContextValue | null } = { value: null };
  function Probe() {
    seen.value = useUpdate();
    return null;
  }
  render(
    <MantineProvider theme={theme}>
      <UpdateProvider updater={updater} now={now}>
        <Probe />
      </UpdateProvider>
    </MantineProvider>,
  );
  return seen;
}

describe('update provider', () => {
  it('fails outside the provider', () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    expect(() => renderHook(() => useUpdate())).toThrow('useUpdate must be used within <UpdateProvider>');
  });

  it('checks silently at start and at most hourly on focus', async () => {
    let clock = 10 * MINUTE;
    const updater = fakeUpdater(null);
    const seen = mount(updater, () => clock);
    await waitFor(() => expect(seen.value?.status).toBe('uptodate'));
    expect(seen.value?.currentVersion).toBe('1.0.0');
    expect(updater.check).toHaveBeenCalledTimes(1);
    expect(screen.queryByText('No updates')).toBeNull();

    clock += 30 * MINUTE;
    act(() => void window.dispatchEvent(new Event('focus')));
    expect(updater.check).toHaveBeenCalledTimes(1);
    clock += 31 * MINUTE;
    act(() => void document.dispatchEvent(new Event('visibilitychange')));
    await waitFor(() => expect(updater.check).toHaveBeenCalledTimes(2));
  });

  it('offers an update, shows progress and restarts after installing', async () => {
    const updater = fakeUpdater({ version: '1.2.0', notes: '**Faster** sync <img src="x" onerror="alert(1)"><script>alert(2)</script>', date: null });
    let send: (e: UpdateDownloadEvent) => void = () => undefined;
    let finish: () => void = () => undefined;
    updater.downloadAndInstall.mockImplementation(
      (onEvent) =>
        new Promise<undefined>((resolve) => {
          send = onEvent;
          finish = () => resolve(undefined);
        }),
    );
    const seen = mount(updater, () => 0);
    await waitFor(() => expect(seen.value?.status).toBe('available'));
    expect(screen.queryByText('Update available')).toBeNull();

    act(() => seen.value!.openPrompt());
    await screen.findByText("A new version of Quorvy (1.2.0) is available — you're on 1.0.0.");
    expect(screen.getByText('Faster').tagName).toBe('STRONG');
    // Raw HTML in the notes is dropped, never rendered as elements.
    expect(document.querySelector('.mantine-Modal-body img, .mantine-Modal-body script')).toBeNull();
    expect(screen.queryByText(/onerror/)).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Install & Restart' }));
    act(() => send({ event: 'Started', contentLength: 2 * 1048576, chunkLength: null }));
    act(() => send({ event: 'Progress', contentLength: null, chunkLength: 1048576 }));
    await screen.findByText('Downloading… 1.0 / 2.0 MB');
    expect(screen.getByText('50%')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Later' })).toBeNull();
    act(() => send({ event: 'Finished', contentLength: null, chunkLength: null }));
    await act(async () => finish());
    await waitFor(() => expect(updater.relaunch).toHaveBeenCalledTimes(1));
  });

  it('offers the buttons again after a failed installation', async () => {
    const updater = fakeUpdater({ version: '1.2.0', notes: null, date: null });
    updater.downloadAndInstall.mockRejectedValue('Signature verification failed');
    const seen = mount(updater, () => 0);
    await waitFor(() => expect(seen.value?.status).toBe('available'));
    act(() => seen.value!.openPrompt());
    fireEvent.click(await screen.findByRole('button', { name: 'Install & Restart' }));
    await screen.findByText('Update failed: Signature verification failed');
    expect(screen.getByRole('button', { name: 'Later' })).toBeInTheDocument();
    expect(updater.relaunch).not.toHaveBeenCalled();
  });
});
