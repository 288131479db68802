import { Alert, Button, Card, Divider, Group, Modal, SimpleGrid, Stack, Text, Title } from '@mantine/core';
import { IconAlertTriangle } from '@tabler/icons-react';
import { useState } from 'react';
import { formatSize } from '../format/size';
import { formatNativeTime } from '../format/time';
import { useAppDispatch, useAppSelector } from '../store';
import { dismissConflict, resolveConflict, type ConflictResolution } from '../store/syncSlice';

const sizeText = (size: number | null) => (size === null ? 'Unknown' : formatSize(size));

// Asks which version of a file changed on both sides to keep; shown over any screen.
export function ConflictDialog() {
  const dispatch = useAppDispatch();
  const conflict = useAppSelector((s) => s.sync.activeConflict);
  const error = useAppSelector((s) => s.sync.resolveError);
  // The answer being sent: every button waits for it, so a double click sends one.
  const [sending, setSending] = useState<ConflictResolution | null>(null);
  if (!conflict) return null;
  const resolve = async (resolution: ConflictResolution) => {
    setSending(resolution);
    try {
      await dispatch(resolveConflict({ fileId: conflict.file_id, resolution }));
    } finally {
      setSending(null);
    }
  };
  const answer = (resolution: ConflictResolution) => ({
    disabled: sending !== null,
    loading: sending === resolution,
    onClick: () => void resolve(resolution),
  });

  return (
    <Modal
      opened
      onClose={() => dispatch(dismissConflict())}
      centered
      size="lg"
      title={
        <Group gap="xs">
          <IconAlertTriangle size={20} color="orange" />
          <Text fw={700}>Sync Conflict</Text>
        </Group>
      }
    >
      <Stack>
        <Text size="sm">
          {'The file '}
          <b>{conflict.file_name}</b>
          {' has been modified both locally and on the server. Choose which version to keep:'}
        </Text>
        <SimpleGrid cols={2}>
          <Card withBorder>
            <Title order={5}>Local Version</Title>
            <Text size="sm">{`Modified: ${formatNativeTime(conflict.local_modified_at)}`}</Text>
            <Text size="sm">{`Size: ${sizeText(conflict.local_size)}`}</Text>
            <Button mt="sm" {...answer('keep_local')}>
              Keep Local
            </Button>
          </Card>
          <Card withBorder>
            <Title order={5}>Server Version</Title>
            <Text size="sm">{`Modified: ${formatNativeTime(conflict.remote_modified_at)}`}</Text>
            <Text size="sm">{`Size: ${sizeText(conflict.remote_size)}`}</Text>
            {conflict.remote_modified_by && <Text size="sm">{`By: ${conflict.remote_modified_by}`}</Text>}
            <Button mt="sm" {...answer('keep_remote')}>
              Keep Server
            </Button>
          </Card>
        </SimpleGrid>
        <Divider label="Or" />
        <Group justify="center">
          <Button variant="default" {...answer('keep_both')}>
            Keep Both (create copy)
          </Button>
          <Button variant="subtle" {...answer('skip')}>
            Skip for now
          </Button>
        </Group>
        {error && <Alert color="red">{error}</Alert>}
      </Stack>
    </Modal>
  );
}
