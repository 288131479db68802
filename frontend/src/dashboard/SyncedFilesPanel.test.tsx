import { MantineProvider } from '@mantine/core';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { Provider } from 'react-redux';
import { describe, expect, it } from 'vitest';
import type { SyncedFile } from '../bridge/commands';
import { makeStore } from '../store';
import { useFakeBridge } from '../test/fakeBridge';
import { SyncedFilesPanel } from './SyncedFilesPanel';

const bridge = useFakeBridge();

const file = (name: string): SyncedFile => ({
  id: name,
  name,
  local_path: null,
  size: 10,
  mime_type: null,
  visibility: 'internal',
  is_downloaded: true,
  is_pinned: false,
  sync_status: 'synced',
  remote_updated_at: null,
  local_updated_at: null,
});
const INVOICES = ['invoice-1.pdf', 'invoice-2.pdf', 'invoice-3.pdf'].map(file);
const ALL = [...INVOICES, ...Array.from({ length: 9 }, (_, i) => file(`note-${i}.txt`))];

// list_synced_files calls held until the test answers them, in the order it chooses.
function heldListings() {
  const held: { search: unknown; answer: (files: SyncedFile[]) => void }[] = [];
  bridge.current.answer(
    'list_synced_files',
    (args) => new Promise<SyncedFile[]>((answer) => held.push({ search: args.search, answer })),
  );
  return held;
}

function renderPanel() {
  render(
    <Provider store={makeStore()}>
      <MantineProvider>
        <SyncedFilesPanel />
      </MantineProvider>
    </Provider>,
  );
}

const searchBox = () => screen.queryByPlaceholderText('Search files...');
const type = (text: string) => fireEvent.change(searchBox()!, { target: { value: text } });

// Whenever the list is narrowed by a text, that text is in a visible search box.
describe('synced files search', () => {
  it('shows the answer to the text in the box, not a late one to an earlier text', async () => {
    const held = heldListings();
    renderPanel();
    await waitFor(() => expect(held).toHaveLength(1));
    await act(async () => held[0].answer(ALL));
    type('inv');
    type('');
    expect(held.map((h) => h.search)).toEqual([null, 'inv', null]);

    await act(async () => held[2].answer(ALL));
    await act(async () => held[1].answer(INVOICES));
    expect(screen.getByText('note-0.txt')).toBeInTheDocument();
    expect(searchBox()).toHaveValue('');
  });

  it('keeps the box while the list still answers a text just cleared', async () => {
    const held = heldListings();
    renderPanel();
    await waitFor(() => expect(held).toHaveLength(1));
    await act(async () => held[0].answer(ALL));
    type('inv');
    await act(async () => held[1].answer(INVOICES));
    type('');
    expect(screen.queryByText('note-0.txt')).toBeNull();
    expect(searchBox()).toBeInTheDocument();

    await act(async () => held[2].answer(ALL));
    expect(screen.getByText('note-0.txt')).toBeInTheDocument();
  });

  it("re-lists after an action with the box's text at its end", async () => {
    const held = heldListings();
    let opened!: () => void;
    bridge.current.answer('open_file', () => new Promise((r) => (opened = () => r({ lock: null }))));
    bridge.current.answer('get_all_locks', []);
    renderPanel();
    await waitFor(() => expect(held).toHaveLength(1));
    await act(async () => held[0].answer(ALL));
    type('inv');
    await act(async () => held[1].answer(INVOICES));

    fireEvent.click(screen.getByRole('button', { name: 'Open invoice-1.pdf' }));
    type('');
    await act(async () => held[2].answer(ALL));
    await act(async () => opened());
    await waitFor(() => expect(held).toHaveLength(4));
    expect(held[3].search).toBeNull();
    await act(async () => held[3].answer(ALL));
    expect(screen.getByText('note-0.txt')).toBeInTheDocument();
  });
});
