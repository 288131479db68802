import {
  ActionIcon,
  Alert,
  AppShell,
  Badge,
  Button,
  Card,
  Collapse,
  Group,
  Indicator,
  Loader,
  ScrollArea,
  SimpleGrid,
  Stack,
  Table,
  Text,
  ThemeIcon,
  Title,
  Tooltip,
  VisuallyHidden,
} from '@mantine/core';
import {
  IconAlertTriangle,
  IconCheck,
  IconChevronDown,
  IconChevronRight,
  IconCloudOff,
  IconDownload,
  IconFile,
  IconFolderOpen,
  IconLogout,
  IconRefresh,
  IconScan,
  IconSettings,
  IconTrash,
  IconUpload,
} from '@tabler/icons-react';
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { invoke } from '../bridge';
import type { SyncStatus } from '../bridge/commands';
import { LocksPanel } from '../dashboard/LocksPanel';
import { SyncedFilesPanel } from '../dashboard/SyncedFilesPanel';
import { formatNativeTime } from '../format/time';
import { useAppDispatch, useAppSelector } from '../store';
import { signout } from '../store/authSlice';
import { fetchSettings } from '../store/settingsSlice';
import {
  fetchPendingChangeDetails,
  fetchRecentActivity,
  fetchStatus,
  triggerSync,
} from '../store/syncSlice';
import { useUpdate } from '../update/UpdateProvider';

const POLL_MS = 30_000;
const ACTIVITY_LIMIT = 10;

const STATUS_BADGE: Record<SyncStatus, { color: string; label: string }> = {
  idle: { color: 'green', label: 'Synced' },
  syncing: { color: 'blue', label: 'Syncing' },
  offline: { color: 'yellow', label: 'Offline' },
  error: { color: 'red', label: 'Error' },
};

const capitalised = (text: string) => (text ? text[0].toUpperCase() + text.slice(1) : text);

function StatusIcon({ status }: { status: SyncStatus }) {
  const icon =
    status === 'idle' ? (
      <IconCheck size={20} />
    ) : status === 'syncing' ? (
      <IconRefresh size={20} />
    ) : status === 'offline' ? (
      <IconCloudOff size={20} />
    ) : (
      <IconAlertTriangle size={20} />
    );
  return <ThemeIcon color={status === 'idle' ? 'green' : 'blue'}>{icon}</ThemeIcon>;
}

function ActionIconFor({ action }: { action: string }) {
  if (action === 'downloaded') return <IconDownload size={14} />;
  if (action === 'uploaded') return <IconUpload size={14} />;
  if (action === 'deleted') return <IconTrash size={14} />;
  return <IconFile size={14} />;
}

// The signed-in user's home: sync status, pending changes, account, locks, files and activity.
export function DashboardScreen() {
  const dispatch = useAppDispatch();
  const navigate = useNavigate();
  const sync = useAppSelector((s) => s.sync);
  const user = useAppSelector((s) => s.auth.user);
  const { status: updateStatus } = useUpdate();
  const [pendingOpen, setPendingOpen] = useState(false);

  useEffect(() => {
    dispatch(fetchStatus());
    dispatch(fetchRecentActivity(ACTIVITY_LIMIT));
    dispatch(fetchSettings());
    const poll = setInterval(() => {
      dispatch(fetchStatus());
      dispatch(fetchRecentActivity(ACTIVITY_LIMIT));
    }, POLL_MS);
    return () => clearInterval(poll);
  }, [dispatch]);

  const syncNow = async () => {
    await dispatch(triggerSync());
    dispatch(fetchStatus());
    dispatch(fetchRecentActivity(ACTIVITY_LIMIT));
  };
  const badge = STATUS_BADGE[sync.status] ?? { color: 'gray', label: 'Unknown' };
  const updateAvailable = updateStatus === 'available';

  return (
    <AppShell header={{ height: 60 }} padding="md">
      <AppShell.Header>
        <Group h="100%" px="md" justify="space-between">
          <VisuallyHidden>
            <h1>Dashboard</h1>
          </VisuallyHidden>
          <style>{'@keyframes quorvy-spin { to { transform: rotate(360deg); } }'}</style>
          <div />
          <Group gap="xs">
            <Badge color={badge.color}>{badge.label}</Badge>
            <Tooltip label="Sync Now">
              <ActionIcon variant="subtle" aria-label="Sync Now" onClick={syncNow}>
                <IconRefresh
                  size={20}
                  style={sync.status === 'syncing' ? { animation: 'quorvy-spin 1s linear infinite' } : undefined}
                />
              </ActionIcon>
            </Tooltip>
            <Tooltip label="Open Drive Folder">
              <ActionIcon
                variant="subtle"
                aria-label="Open Drive Folder"
                onClick={() => invoke('open_drive_folder').catch(() => undefined)}
              >
                <IconFolderOpen size={20} />
              </ActionIcon>
            </Tooltip>
            <Tooltip label="Bulk Upload">
              <ActionIcon variant="subtle" aria-label="Bulk Upload" onClick={() => navigate('/bulk-upload')}>
                <IconUpload size={20} />
              </ActionIcon>
            </Tooltip>
            <Tooltip label="Scan to Quorvy">
              <ActionIcon variant="subtle" aria-label="Scan to Quorvy" onClick={() => navigate('/scanner')}>
                <IconScan size={20} />
              </ActionIcon>
            </Tooltip>
            <Tooltip label={updateAvailable ? 'Update available — open Settings' : 'Settings'}>
              <Indicator label="!" color="yellow" size={14} disabled={!updateAvailable}>
                <ActionIcon variant="subtle" aria-label="Settings" onClick={() => navigate('/settings')}>
                  <IconSettings size={20} />
                </ActionIcon>
              </Indicator>
            </Tooltip>
            <Tooltip label="Sign Out">
              <ActionIcon variant="subtle" color="red" aria-label="Sign Out" onClick={() => dispatch(signout())}>
                <IconLogout size={20} />
              </ActionIcon>
            </Tooltip>
          </Group>
        </Group>
      </AppShell.Header>
      <AppShell.Main style={{ height: '100vh', overflowY: 'auto' }}>
        <Stack>
          <SimpleGrid cols={{ base: 1, sm: 3 }}>
            <Card withBorder>
              <Text size="sm" c="dimmed">
                Sync Status
              </Text>
              <Group gap="xs" mt={4}>
                <StatusIcon status={sync.status} />
                <Text fw={600}>{capitalised(sync.status)}</Text>
              </Group>
            </Card>
            <Card withBorder>
              <Text size="sm" c="dimmed">
                Last Synced
              </Text>
              <Text fw={600} mt={4}>
                {formatNativeTime(sync.lastSyncedAt)}
              </Text>
            </Card>
            <Card
              withBorder
              role={sync.pendingChanges > 0 ? 'button' : undefined}
              style={{ cursor: sync.pendingChanges > 0 ? 'pointer' : undefined }}
              onClick={() => {
                if (sync.pendingChanges <= 0) return;
                if (!pendingOpen) dispatch(fetchPendingChangeDetails());
                setPendingOpen(!pendingOpen);
              }}
            >
              <Group justify="space-between">
                <Text size="sm" c="dimmed">
                  Pending Changes
                </Text>
                {sync.pendingChanges > 0 &&
                  (pendingOpen ? <IconChevronDown size={16} /> : <IconChevronRight size={16} />)}
              </Group>
              <Group gap="xs" mt={4}>
                <ThemeIcon color={sync.pendingChanges > 0 ? 'yellow' : 'gray'}>
                  <IconUpload size={18} />
                </ThemeIcon>
                <Text fw={600}>{sync.pendingChanges}</Text>
              </Group>
            </Card>
          </SimpleGrid>

          <Collapse in={pendingOpen && sync.pendingChanges > 0}>
            <Card withBorder>
              {sync.pendingDetailsLoading ? (
                <Loader size="sm" />
              ) : sync.pendingChangeDetails.length === 0 ? (
                <Text size="sm" c="dimmed">
                  No pending changes
                </Text>
              ) : (
                <Table>
                  <Table.Thead>
                    <Table.Tr>
                      <Table.Th>File</Table.Th>
                      <Table.Th>Operation</Table.Th>
                      <Table.Th>Type</Table.Th>
                    </Table.Tr>
                  </Table.Thead>
                  <Table.Tbody>
                    {sync.pendingChangeDetails.map((change) => (
                      <Table.Tr key={change.id}>
                        <Table.Td>{change.file_name}</Table.Td>
                        <Table.Td>
                          <Badge>{capitalised(change.operation.replace('_', ' '))}</Badge>
                        </Table.Td>
                        <Table.Td>
                          <Badge variant="outline">{capitalised(change.entity_type)}</Badge>
                        </Table.Td>
                      </Table.Tr>
                    ))}
                  </Table.Tbody>
                </Table>
              )}
            </Card>
          </Collapse>

          {sync.lastError && (sync.status === 'error' || sync.status === 'offline') && (
            <Alert
              color={sync.status === 'offline' ? 'yellow' : 'red'}
              title={sync.status === 'offline' ? 'Offline' : 'Sync Error'}
            >
              {sync.lastError}
            </Alert>
          )}

          {user && (
            <Card withBorder>
              <Text size="sm">
                {'Signed in as '}
                <b>{user.name}</b>
                {` (${user.email})`}
              </Text>
              <Text size="sm" c="dimmed">{`Account: ${user.account_name}`}</Text>
            </Card>
          )}

          <LocksPanel />
          <SyncedFilesPanel />

          <Card withBorder>
            <Group justify="space-between" mb="sm">
              <Title order={4}>Recent Activity</Title>
              {sync.recentActivity.length > 0 && (
                <Button
                  size="xs"
                  variant="default"
                  onClick={async () => {
                    try {
                      await invoke('clear_activity_history');
                      await dispatch(fetchRecentActivity(ACTIVITY_LIMIT));
                    } catch {
                      // The list stays as it is.
                    }
                  }}
                >
                  Clear History
                </Button>
              )}
            </Group>
            {sync.isLoading ? (
              <Loader size="sm" />
            ) : sync.recentActivity.length === 0 ? (
              <Text size="sm" c="dimmed">
                No recent activity
              </Text>
            ) : (
              <ScrollArea.Autosize mah={400}>
                <Table>
                  <Table.Thead>
                    <Table.Tr>
                      <Table.Th>File</Table.Th>
                      <Table.Th>Action</Table.Th>
                      <Table.Th>Time</Table.Th>
                    </Table.Tr>
                  </Table.Thead>
                  <Table.Tbody>
                    {sync.recentActivity.map((item) => (
                      <Table.Tr key={item.id}>
                        <Table.Td>
                          <Group gap={6} wrap="nowrap">
                            <ActionIconFor action={item.action} />
                            {item.file_name}
                          </Group>
                        </Table.Td>
                        <Table.Td>
                          <Badge variant="light">{capitalised(item.action)}</Badge>
                        </Table.Td>
                        <Table.Td>{formatNativeTime(item.timestamp)}</Table.Td>
                      </Table.Tr>
                    ))}
                  </Table.Tbody>
                </Table>
              </ScrollArea.Autosize>
            )}
          </Card>
        </Stack>
      </AppShell.Main>
    </AppShell>
  );
}
