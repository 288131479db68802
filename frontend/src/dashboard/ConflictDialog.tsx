import { Alert, Button, Card, Divider, Group, Modal, SimpleGrid, Stack, Text, Title } from '@mantine/core';
import { IconAlertTriangle } from '@tabler/icons-react';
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
  if (!conflict) return null;
  const resolve = (resolution: ConflictResolution) =>
    dispatch(resolveConflict({ fileId: conflict.file_id, resolution }));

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
            <Button mt="sm" onClick={() => resolve('keep_local')}>
              Keep Local
            </Button>
          </Card>
          <Card withBorder>
            <Title order={5}>Server Version</Title>
            <Text size="sm">{`Modified: ${formatNativeTime(conflict.remote_modified_at)}`}</Text>
            <Text size="sm">{`Size: ${sizeText(conflict.remote_size)}`}</Text>
            {conflict.remote_modified_by && <Text size="sm">{`By: ${conflict.remote_modified_by}`}</Text>}
            <Button mt="sm" onClick={() => resolve('keep_remote')}>
              Keep Server
            </Button>
          </Card>
        </SimpleGrid>
        <Divider label="Or" />
        <Group justify="center">
          <Button variant="default" onClick={() => resolve('keep_both')}>
            Keep Both (create copy)
          </Button>
          <Button variant="subtle" onClick={() => resolve('skip')}>
            Skip for now
          </Button>
        </Group>
        {error && <Alert color="red">{error}</Alert>}
      </Stack>
    </Modal>
  );
}
