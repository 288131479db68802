import {
  ActionIcon,
  Alert,
  Badge,
  Button,
  Card,
  Group,
  Loader,
  Select,
  Stack,
  Text,
  ThemeIcon,
  Title,
  Tooltip,
} from '@mantine/core';
import { IconCircleCheck, IconRefresh, IconScan } from '@tabler/icons-react';
import { useEffect, useMemo } from 'react';
import { contactDisplayName, contactTypeOf } from '../capture/contacts';
import { HeaderedScreen } from '../components/ScreenHeader';
import { formatFileSize } from '../format/size';
import { useAppDispatch, useAppSelector } from '../store';
import {
  clearError,
  fetchScannerContacts,
  listDevices,
  loadScanSettings,
  resetScanner,
  scanDocument,
  setSelectedContact,
  setSelectedDevice,
  updateScanSettings,
  uploadScannedFile,
} from '../store/scannerSlice';

export const DPI_OPTIONS = [
  { value: '150', label: '150 DPI' },
  { value: '200', label: '200 DPI' },
  { value: '300', label: '300 DPI (Default)' },
  { value: '600', label: '600 DPI' },
];
export const COLOR_MODE_OPTIONS = [
  { value: 'color', label: 'Color' },
  { value: 'grayscale', label: 'Grayscale' },
  { value: 'bw', label: 'Black & White' },
];
export const PAPER_SIZE_OPTIONS = [
  { value: 'letter', label: 'Letter' },
  { value: 'a4', label: 'A4' },
  { value: 'legal', label: 'Legal' },
];

const CONTACT_SEPARATOR = '|';

// Scans one document from a scanner and uploads it, optionally to a contact.
export function ScannerScreen() {
  const dispatch = useAppDispatch();
  const s = useAppSelector((state) => state.scanner);

  useEffect(() => {
    dispatch(listDevices());
    dispatch(loadScanSettings());
    dispatch(fetchScannerContacts());
  }, [dispatch]);

  const contactOptions = useMemo(
    () =>
      s.contacts.map((c) => ({
        value: c._id + CONTACT_SEPARATOR + (contactTypeOf(c) ?? 'individual'),
        label: contactDisplayName(c),
      })),
    [s.contacts],
  );
  const contactValue = s.selectedContactId
    ? s.selectedContactId + CONTACT_SEPARATOR + (s.selectedContactType ?? 'individual')
    : null;

  const devicePlaceholder = s.isListingDevices
    ? 'Searching for scanners...'
    : s.devices.length === 0
      ? 'No scanners found'
      : 'Choose a scanner';

  const upload = () => {
    if (!s.scanResult) return;
    dispatch(
      uploadScannedFile({
        filePath: s.scanResult.filePath,
        fileName: s.scanResult.fileName,
        ...(s.selectedContactId
          ? { contactId: s.selectedContactId, contactType: s.selectedContactType ?? 'individual' }
          : {}),
      }),
    );
  };

  return (
    <HeaderedScreen title="Scan to Quorvy" icon={<IconScan size={20} />}>
      <Stack>
        {s.error && (
          <Alert color="red" title="Error" withCloseButton onClose={() => dispatch(clearError())}>
            {s.error}
          </Alert>
        )}

        <Card withBorder>
          <Title order={4} mb="sm">
            Scanner
          </Title>
          <Group align="flex-end" gap="xs">
            <Select
              style={{ flex: 1 }}
              label="Select Scanner"
              placeholder={devicePlaceholder}
              data={s.devices.map((d) => ({ value: d.id, label: d.name }))}
              value={s.selectedDeviceId}
              onChange={(id) => dispatch(setSelectedDevice(id))}
              disabled={s.isListingDevices || s.devices.length === 0}
            />
            <Tooltip label="Refresh scanner list">
              <ActionIcon
                size="lg"
                variant="default"
                aria-label="Refresh scanner list"
                loading={s.isListingDevices}
                onClick={() => dispatch(listDevices())}
              >
                <IconRefresh size={18} />
              </ActionIcon>
            </Tooltip>
          </Group>
          {s.devices.length === 0 && !s.isListingDevices && (
            <Text size="sm" c="dimmed" mt="xs">
              No SANE-compatible scanners detected. Make sure your scanner is connected and its
              driver is installed.
            </Text>
          )}
        </Card>

        <Card withBorder>
          <Title order={4} mb="sm">
            Settings
          </Title>
          <Stack gap="sm">
            <Select
              label="DPI"
              description="Scan resolution"
              data={DPI_OPTIONS}
              value={String(s.scanSettings.dpi)}
              onChange={(v) => dispatch(updateScanSettings({ dpi: v ? Number(v) : 300 }))}
            />
            <Select
              label="Color Mode"
              data={COLOR_MODE_OPTIONS}
              value={s.scanSettings.colorMode}
              onChange={(v) => dispatch(updateScanSettings({ colorMode: v ?? 'color' }))}
            />
            <Select
              label="Paper Size"
              data={PAPER_SIZE_OPTIONS}
              value={s.scanSettings.paperSize}
              onChange={(v) => dispatch(updateScanSettings({ paperSize: v ?? 'letter' }))}
            />
          </Stack>
        </Card>

        {!s.scanResult && !s.uploadSuccess && (
          <Button
            fullWidth
            size="lg"
            variant="gradient"
            leftSection={s.isScanning ? <Loader size="sm" color="white" /> : <IconScan size={20} />}
            disabled={!s.selectedDeviceId || s.isScanning}
            onClick={() =>
              s.selectedDeviceId &&
              dispatch(scanDocument({ deviceId: s.selectedDeviceId, settings: s.scanSettings }))
            }
          >
            {s.isScanning ? 'Scanning...' : 'Scan Document'}
          </Button>
        )}

        {s.scanResult && !s.uploadSuccess && (
          <Card withBorder>
            <Group justify="space-between" mb="sm">
              <Title order={4}>Scanned Document</Title>
              <Badge color="green">Ready</Badge>
            </Group>
            <Text fw={600}>{s.scanResult.fileName}</Text>
            <Text size="sm" c="dimmed" mb="sm">
              {`${formatFileSize(s.scanResult.fileSize)} · ${s.scanResult.pageCount} page(s)`}
            </Text>
            <Select
              label="Assign to Contact (optional)"
              placeholder="Search contacts..."
              nothingFoundMessage="No contacts found"
              searchable
              clearable
              data={contactOptions}
              value={contactValue}
              onChange={(value) => {
                if (!value) {
                  dispatch(setSelectedContact({ contactId: null, contactType: null }));
                  return;
                }
                const at = value.indexOf(CONTACT_SEPARATOR);
                dispatch(
                  setSelectedContact({ contactId: value.slice(0, at), contactType: value.slice(at + 1) }),
                );
              }}
            />
            <Group mt="md">
              <Button variant="gradient" loading={s.isUploading} onClick={upload}>
                Upload to Quorvy
              </Button>
              <Button variant="default" disabled={s.isUploading} onClick={() => dispatch(resetScanner())}>
                Scan Another
              </Button>
            </Group>
          </Card>
        )}

        {s.uploadSuccess && (
          <Card withBorder>
            <Stack align="center" gap="xs">
              <ThemeIcon color="green" size={48} radius="xl">
                <IconCircleCheck size={32} />
              </ThemeIcon>
              <Title order={4}>Upload Successful</Title>
              <Text c="dimmed">Your scanned document has been uploaded to Quorvy.</Text>
              <Button mt="sm" onClick={() => dispatch(resetScanner())}>
                Scan Another Document
              </Button>
            </Stack>
          </Card>
        )}
      </Stack>
    </HeaderedScreen>
  );
}
