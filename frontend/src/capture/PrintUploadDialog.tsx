import { Badge, Button, Group, Modal, Select, Stack, Text } from '@mantine/core';
import { useEffect, useMemo, useState } from 'react';
import { formatSize } from '../format/size';
import { useAppDispatch, useAppSelector } from '../store';
import {
  advanceToNextPdf,
  dismissPrintFile,
  fetchPrintContacts,
  uploadPrintFile,
} from '../store/printSlice';
import { contactDisplayName, contactTypeOf } from './contacts';

// Offers each printed PDF for upload to a contact, one at a time, over any screen.
export function PrintUploadDialog() {
  const dispatch = useAppDispatch();
  const { currentPdf, pendingPdfs, contacts, isUploading, error } = useAppSelector((s) => s.print);
  const [contactId, setContactId] = useState<string | null>(null);
  const opened = currentPdf !== null;

  useEffect(() => {
    if (opened && contacts.length === 0) dispatch(fetchPrintContacts());
    // Fetched once per opening, not on every change of the list.
  }, [opened, dispatch]);

  useEffect(() => {
    setContactId(null);
  }, [currentPdf?.path]);

  const options = useMemo(
    () => contacts.map((c) => ({ value: c._id, label: contactDisplayName(c) })),
    [contacts],
  );

  if (!currentPdf) return null;

  const skip = () => {
    if (!isUploading) dispatch(advanceToNextPdf());
  };
  const upload = async () => {
    const contact = contacts.find((c) => c._id === contactId);
    if (!contact) return;
    const type = contactTypeOf(contact);
    await dispatch(
      uploadPrintFile({
        filePath: currentPdf.path,
        fileName: currentPdf.name,
        contactId: contact._id,
        ...(type ? { contactType: type } : {}),
      }),
    );
    dispatch(advanceToNextPdf());
  };

  return (
    <Modal opened onClose={skip} title="Print to Quorvy" centered closeOnClickOutside={false}>
      <Stack gap="sm">
        <Group gap="xs">
          <Text fw={700}>{currentPdf.name}</Text>
          {pendingPdfs.length > 1 && <Badge>{`${pendingPdfs.length} files queued`}</Badge>}
        </Group>
        <Text size="sm" c="dimmed">
          {formatSize(currentPdf.size)}
        </Text>
        <Select
          label="Assign to Contact"
          placeholder="Search contacts..."
          nothingFoundMessage="No contacts found"
          searchable
          data={options}
          value={contactId}
          onChange={setContactId}
          comboboxProps={{ withinPortal: false }}
        />
        {error && (
          <Text c="red" size="sm">
            {error}
          </Text>
        )}
        <Group justify="space-between" mt="sm">
          <Button
            color="red"
            variant="outline"
            disabled={isUploading}
            onClick={() => dispatch(dismissPrintFile(currentPdf.path))}
          >
            Dismiss
          </Button>
          <Group gap="xs">
            <Button variant="default" disabled={isUploading} onClick={skip}>
              Skip
            </Button>
            <Button loading={isUploading} disabled={isUploading || !contactId} onClick={upload}>
              Upload
            </Button>
          </Group>
        </Group>
      </Stack>
    </Modal>
  );
}
