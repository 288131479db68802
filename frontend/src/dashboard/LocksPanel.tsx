import { Badge, Button, Card, Group, Loader, Table, Text, Title, Tooltip } from '@mantine/core';
import { useEffect, useRef, useState } from 'react';
import { invoke } from '../bridge';
import { useAppDispatch, useAppSelector } from '../store';
import { fetchAllLocks, unlockFile } from '../store/locksSlice';
import { expiryText, needsNameLookup } from './lockText';

const POLL_MS = 30_000;

// The server locks: who holds which file and for how long; the user's own can be released.
export function LocksPanel() {
  const dispatch = useAppDispatch();
  const { locks, isLoading } = useAppSelector((s) => s.locks);
  const userId = useAppSelector((s) => s.auth.user?.id);
  const [names, setNames] = useState<Record<string, string>>({});
  const [now, setNow] = useState(() => Date.now());
  const lastIds = useRef<string[]>([]);

  useEffect(() => {
    dispatch(fetchAllLocks());
    const poll = setInterval(() => dispatch(fetchAllLocks()), POLL_MS);
    const tick = setInterval(() => setNow(Date.now()), POLL_MS);
    return () => {
      clearInterval(poll);
      clearInterval(tick);
    };
  }, [dispatch]);

  const list = Object.values(locks);
  // Checked after every read of the locks: a new set of ids, or an id still without a name.
  useEffect(() => {
    const ids = Object.keys(locks);
    if (ids.length === 0) {
      lastIds.current = [];
      setNames({});
      return;
    }
    if (!needsNameLookup(ids, names, lastIds.current)) return;
    lastIds.current = ids;
    invoke('get_file_names', { fileIds: ids }).then(setNames, () => undefined);
    // `names` only answers whether one is missing; the reads of the locks drive the lookups.
  }, [locks]);

  return (
    <Card withBorder>
      <Group gap="xs" mb="sm">
        <Title order={4}>Active Locks</Title>
        {list.length > 0 && <Badge color="yellow">{list.length}</Badge>}
      </Group>
      {isLoading && list.length === 0 ? (
        <Loader size="sm" />
      ) : list.length === 0 ? (
        <Text size="sm" c="dimmed">
          No active locks
        </Text>
      ) : (
        <Table>
          <Table.Thead>
            <Table.Tr>
              <Table.Th>File</Table.Th>
              <Table.Th>Locked By</Table.Th>
              <Table.Th>Expires</Table.Th>
              <Table.Th />
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {list.map((lock) => {
              const mine = userId !== undefined && lock.locked_by === userId;
              return (
                <Table.Tr key={lock.file_id}>
                  <Table.Td>{names[lock.file_id] ?? lock.file_id}</Table.Td>
                  <Table.Td>
                    {mine ? (
                      <Badge color="blue">You</Badge>
                    ) : (
                      <Badge color="gray">{lock.locked_by_name || 'Unknown'}</Badge>
                    )}
                  </Table.Td>
                  <Table.Td>{expiryText(lock.expires_at, now)}</Table.Td>
                  <Table.Td>
                    {mine && (
                      <Tooltip label="Release Lock">
                        <Button
                          size="xs"
                          color="red"
                          onClick={async () => {
                            await dispatch(unlockFile(lock.file_id));
                            dispatch(fetchAllLocks());
                          }}
                        >
                          Release
                        </Button>
                      </Tooltip>
                    )}
                  </Table.Td>
                </Table.Tr>
              );
            })}
          </Table.Tbody>
        </Table>
      )}
    </Card>
  );
}
