import {
  ActionIcon,
  Badge,
  Card,
  Group,
  Loader,
  Menu,
  ScrollArea,
  Table,
  Text,
  TextInput,
  Title,
  Tooltip,
} from '@mantine/core';
import {
  IconCheck,
  IconCloud,
  IconDots,
  IconExternalLink,
  IconEye,
  IconEyeOff,
  IconPin,
} from '@tabler/icons-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '../bridge';
import type { SyncedFile } from '../bridge/commands';
import { formatSize } from '../format/size';
import { useAppDispatch } from '../store';
import { fetchAllLocks } from '../store/locksSlice';

const POLL_MS = 30_000;
const ERROR_MS = 5_000;
const MAX_ROWS = 50;
// One more than is shown tells whether there are more; the rest stays on the native side.
const ASKED_ROWS = MAX_ROWS + 1;

// The files of the drive with their state and actions.
export function SyncedFilesPanel() {
  const dispatch = useAppDispatch();
  const [files, setFiles] = useState<SyncedFile[]>([]);
  // The search text that the shown list answers ('' for the whole drive).
  const [listedFor, setListedFor] = useState('');
  const [loaded, setLoaded] = useState(false);
  const [search, setSearch] = useState('');
  const [opening, setOpening] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [toggling, setToggling] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const errorTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const query = search.trim();
  // Every listing asks with the text in the box when it starts, also one that an action started
  // before the text changed, and only the latest request's answer is shown: answers can arrive out
  // of order, and a late one for an earlier text would narrow the list by a text no longer there.
  const queryNow = useRef(query);
  const latestRequest = useRef(0);
  const reload = useCallback(async () => {
    const request = ++latestRequest.current;
    const text = queryNow.current;
    try {
      const list = await invoke('list_synced_files', { search: text || null, limit: ASKED_ROWS });
      if (request !== latestRequest.current) return;
      setFiles(list);
      setListedFor(text);
    } catch {
      // The previous list stays.
    } finally {
      if (request === latestRequest.current) setLoaded(true);
    }
  }, []);

  useEffect(() => {
    queryNow.current = query;
    reload();
    const poll = setInterval(reload, POLL_MS);
    return () => clearInterval(poll);
  }, [reload, query]);

  useEffect(
    () => () => {
      if (errorTimer.current) clearTimeout(errorTimer.current);
    },
    [],
  );

  const fail = (e: unknown) => {
    setError(errorText(e));
    if (errorTimer.current) clearTimeout(errorTimer.current);
    errorTimer.current = setTimeout(() => setError(null), ERROR_MS);
  };
  const run = async (
    setter: (id: string | null) => void,
    id: string,
    action: () => Promise<unknown>,
  ) => {
    setter(id);
    try {
      await action();
    } catch (e) {
      fail(e);
    } finally {
      setter(null);
    }
  };

  const shown = files.slice(0, MAX_ROWS);
  const count = files.length > MAX_ROWS ? `${MAX_ROWS}+` : `${files.length}`;
  // The search stays once there is something to search in, also while it matches nothing, and
  // while the shown list still answers a text (the answer to a cleared box is on its way).
  const searchable = files.length > 10 || query !== '' || listedFor !== '';

  return (
    <Card withBorder>
      <Group gap="xs" mb="sm">
        <Title order={4}>Synced Files</Title>
        {files.length > 0 && <Badge color="blue">{count}</Badge>}
      </Group>
      {searchable && (
        <TextInput
          mb="sm"
          placeholder="Search files..."
          value={search}
          onChange={(e) => setSearch(e.currentTarget.value)}
        />
      )}
      {error && (
        <Text c="red" size="sm" mb="xs">
          {error}
        </Text>
      )}
      {!loaded ? (
        <Loader size="sm" />
      ) : files.length === 0 && query === '' && listedFor === '' ? (
        <Text size="sm" c="dimmed">
          No synced files yet. Sync to see files here.
        </Text>
      ) : (
        <ScrollArea.Autosize mah={400}>
          <Table>
            <Table.Thead>
              <Table.Tr>
                <Table.Th />
                <Table.Th>Name</Table.Th>
                <Table.Th>Size</Table.Th>
                <Table.Th />
              </Table.Tr>
            </Table.Thead>
            <Table.Tbody>
              {shown.map((file) => (
                <Table.Tr key={file.id}>
                  <Table.Td>
                    {file.is_pinned && file.is_downloaded ? (
                      <Tooltip label="Available offline (pinned)">
                        <IconPin size={16} aria-label="Available offline (pinned)" />
                      </Tooltip>
                    ) : file.is_downloaded ? (
                      <Tooltip label="Downloaded">
                        <IconCheck size={16} aria-label="Downloaded" />
                      </Tooltip>
                    ) : (
                      <Tooltip label="Online only — downloads when opened">
                        <IconCloud size={16} aria-label="Online only" />
                      </Tooltip>
                    )}
                  </Table.Td>
                  <Table.Td>{file.name}</Table.Td>
                  <Table.Td>{file.size === null ? '' : formatSize(file.size)}</Table.Td>
                  <Table.Td>
                    <Group gap={4} justify="flex-end" wrap="nowrap">
                      <Tooltip label={file.visibility === 'client_visible' ? 'Visible to client' : 'Internal only'}>
                        <ActionIcon
                          variant="subtle"
                          color={file.visibility === 'client_visible' ? 'teal' : 'gray'}
                          loading={toggling === file.id}
                          aria-label={file.visibility === 'client_visible' ? 'Visible to client' : 'Internal only'}
                          onClick={() =>
                            run(setToggling, file.id, async () => {
                              const visibility = await invoke('toggle_file_visibility', { fileId: file.id });
                              setFiles((list) =>
                                list.map((f) => (f.id === file.id ? { ...f, visibility } : f)),
                              );
                            })
                          }
                        >
                          {file.visibility === 'client_visible' ? <IconEye size={16} /> : <IconEyeOff size={16} />}
                        </ActionIcon>
                      </Tooltip>
                      <Tooltip label="Open file">
                        <ActionIcon
                          variant="subtle"
                          aria-label={`Open ${file.name}`}
                          loading={opening === file.id}
                          onClick={() =>
                            run(setOpening, file.id, async () => {
                              await invoke('open_file', { fileId: file.id });
                              dispatch(fetchAllLocks());
                              await reload();
                            })
                          }
                        >
                          <IconExternalLink size={16} />
                        </ActionIcon>
                      </Tooltip>
                      <Menu position="bottom-end">
                        <Menu.Target>
                          <ActionIcon variant="subtle" loading={busy === file.id} aria-label={`More for ${file.name}`}>
                            <IconDots size={16} />
                          </ActionIcon>
                        </Menu.Target>
                        <Menu.Dropdown>
                          {!file.is_downloaded && (
                            <Menu.Item
                              onClick={() =>
                                run(setBusy, file.id, async () => {
                                  await invoke('download_file', { fileId: file.id });
                                  await reload();
                                })
                              }
                            >
                              Download
                            </Menu.Item>
                          )}
                          {file.is_pinned ? (
                            <Menu.Item
                              onClick={() =>
                                run(setBusy, file.id, async () => {
                                  await invoke('unpin_file', { fileId: file.id });
                                  await reload();
                                })
                              }
                            >
                              Remove offline pin
                            </Menu.Item>
                          ) : (
                            <Menu.Item
                              onClick={() =>
                                run(setBusy, file.id, async () => {
                                  await invoke('pin_file', { fileId: file.id });
                                  await reload();
                                })
                              }
                            >
                              Keep on this device
                            </Menu.Item>
                          )}
                        </Menu.Dropdown>
                      </Menu>
                    </Group>
                  </Table.Td>
                </Table.Tr>
              ))}
            </Table.Tbody>
          </Table>
        </ScrollArea.Autosize>
      )}
    </Card>
  );
}
