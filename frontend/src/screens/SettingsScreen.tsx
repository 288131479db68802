import {
  Alert,
  Button,
  Card,
  Group,
  Loader,
  SegmentedControl,
  Select,
  Stack,
  Switch,
  Text,
  TextInput,
  Title,
  useMantineColorScheme,
  type MantineColorScheme,
} from '@mantine/core';
import { notifications } from '@mantine/notifications';
import { IconSettings } from '@tabler/icons-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { askWarning, invoke, pickFolder } from '../bridge';
import type { ScanSettings } from '../bridge/commands';
import { useBridgeEvents } from '../bridge/useBridgeEvents';
import { HeaderedScreen } from '../components/ScreenHeader';
import { CacheSizeField } from '../settings/CacheSizeField';
import { useAppDispatch, useAppSelector } from '../store';
import { setPrintEnabled, setPrintFolder } from '../store/printSlice';
import { loadScanSettings, saveScanSettings, updateScanSettings } from '../store/scannerSlice';
import { fetchSettings, setDriveFolder, updateSetting } from '../store/settingsSlice';
import { useUpdate } from '../update/UpdateProvider';
import { COLOR_MODE_OPTIONS, PAPER_SIZE_OPTIONS } from './ScannerScreen';

type MoveState = { kind: 'idle' } | { kind: 'moving'; target: string } | { kind: 'error'; message: string };

const CONFLICT_OPTIONS = [
  { value: 'ask', label: 'Ask me every time' },
  { value: 'keep_local', label: 'Always keep local version' },
  { value: 'keep_remote', label: 'Always keep remote version' },
  { value: 'keep_both', label: 'Keep both versions' },
];
const DEFAULT_DPI_OPTIONS = ['150', '200', '300', '600'].map((v) => ({ value: v, label: `${v} DPI` }));

export const MOVE_WARNING =
  'Changing the Quorvy Drive folder will move all your synced files to the new location and ' +
  're-register the folder with FUSE (its on-demand files and their status move with it). The ' +
  'folder will briefly re-sync afterward.\n\nContinue?';

function SettingsCard({ title, children }: { title: string; children: ReactNode }) {
  return (
    <Card withBorder>
      <Title order={4} mb="sm">
        {title}
      </Title>
      <Stack gap="md">{children}</Stack>
    </Card>
  );
}

// The user's settings: appearance, storage, sync, start-up, print folder, scanner defaults and
// the program's version with its updates.
export function SettingsScreen() {
  const dispatch = useAppDispatch();
  const settings = useAppSelector((s) => s.settings);
  const scanSettings = useAppSelector((s) => s.scanner.scanSettings);
  const [move, setMove] = useState<MoveState>({ kind: 'idle' });
  const [onDemand, setOnDemand] = useState(true);
  const { colorScheme, setColorScheme } = useMantineColorScheme();

  useEffect(() => {
    dispatch(fetchSettings());
    dispatch(loadScanSettings());
    invoke('is_on_demand_supported').then(
      (supported) => setOnDemand(supported),
      () => setOnDemand(true),
    );
  }, [dispatch]);

  // Set once the native side has started the move: a later failure arrives as its event.
  const moveStarted = useRef(false);
  useBridgeEvents({
    drive_move_started: (target) => {
      moveStarted.current = true;
      setMove({ kind: 'moving', target });
    },
    drive_move_completed: (path) => {
      setMove({ kind: 'idle' });
      notifications.show({
        color: 'green',
        title: 'Drive folder moved',
        message: `Files successfully relocated to ${path}.`,
      });
      dispatch(fetchSettings());
    },
    drive_move_failed: (text) => {
      const message = text || 'Drive folder move failed.';
      setMove({ kind: 'error', message });
      notifications.show({ color: 'red', title: 'Drive folder move failed', message });
    },
  });

  const moving = move.kind === 'moving';
  const changeDriveFolder = async () => {
    if (moving) return;
    try {
      const path = await pickFolder({
        title: 'Select Quorvy Drive Location',
        defaultPath: settings.driveFolderPath || undefined,
      });
      if (!path) return;
      if (!(await askWarning(MOVE_WARNING, 'Change Quorvy Drive folder?'))) return;
      moveStarted.current = false;
      const result = await dispatch(setDriveFolder(path));
      // A move refused before it started (a folder that is not empty, the same folder) sends no
      // event: its text is shown here.
      if (setDriveFolder.rejected.match(result) && !moveStarted.current) {
        const text = typeof result.payload === 'string' ? result.payload : '';
        setMove({ kind: 'error', message: text || 'Drive folder move failed.' });
      }
    } catch {
      // The move's outcome arrives through its events.
    }
  };
  const changePrintFolder = async () => {
    try {
      const path = await pickFolder({
        title: 'Select Print to Quorvy Folder',
        defaultPath: settings.printFolderPath || undefined,
      });
      if (path) dispatch(setPrintFolder(path));
    } catch {
      // Nothing chosen.
    }
  };
  const flag = (key: string) => (checked: boolean) =>
    dispatch(updateSetting({ key, value: checked ? 'true' : 'false' }));
  const saveScan = (change: Partial<ScanSettings>) => {
    dispatch(updateScanSettings(change));
    dispatch(saveScanSettings({ ...scanSettings, ...change }));
  };

  return (
    <HeaderedScreen title="Settings" icon={<IconSettings size={20} />}>
      <Stack>
        <SettingsCard title="Appearance">
          <div>
            <Text size="sm" fw={500} mb={4}>
              Theme
            </Text>
            <SegmentedControl
              value={colorScheme}
              onChange={(v) => setColorScheme(v as MantineColorScheme)}
              data={[
                { value: 'light', label: 'Light' },
                { value: 'dark', label: 'Dark' },
                { value: 'auto', label: 'Auto' },
              ]}
            />
            <Text size="xs" c="dimmed" mt={4}>
              Auto follows your system preference.
            </Text>
          </div>
        </SettingsCard>

        <SettingsCard title="Storage">
          <div>
            <Group align="flex-end" gap="xs">
              <TextInput
                style={{ flex: 1 }}
                label="Drive Folder Location"
                placeholder="Select a folder..."
                readOnly
                disabled={moving}
                value={settings.driveFolderPath}
              />
              <Button variant="default" loading={moving} disabled={moving} onClick={changeDriveFolder}>
                Change
              </Button>
            </Group>
            <Text size="xs" c="dimmed" mt={4}>
              This is where your Quorvy files will be stored locally.
            </Text>
          </div>
          {move.kind === 'moving' && (
            <Alert color="blue" icon={<Loader size="xs" />}>
              {`Moving your Quorvy Drive to ${move.target}. Please keep the app open until this finishes.`}
            </Alert>
          )}
          {move.kind === 'error' && (
            <Alert color="red" withCloseButton onClose={() => setMove({ kind: 'idle' })}>
              {move.message}
            </Alert>
          )}
          <CacheSizeField />
        </SettingsCard>

        <SettingsCard title="Sync">
          <Select
            label="Conflict Resolution"
            description="What to do when local and remote files conflict"
            data={CONFLICT_OPTIONS}
            value={settings.conflictResolution}
            onChange={(v) => dispatch(updateSetting({ key: 'conflict_resolution', value: v ?? 'ask' }))}
          />
          {onDemand ? (
            <Switch
              label="Download files on open"
              description="Only download file content when you open it"
              checked={settings.downloadOnOpen}
              onChange={(e) => flag('download_on_open')(e.currentTarget.checked)}
            />
          ) : (
            <Switch
              label="Download files on open"
              description="Not available on this platform — all files are downloaded automatically to your Drive folder during sync"
              checked
              disabled
              readOnly
            />
          )}
        </SettingsCard>

        <SettingsCard title="Application">
          <Switch
            label="Launch at startup"
            description="Automatically start Quorvy Desktop when you log in"
            checked={settings.autoStart}
            onChange={(e) => flag('auto_start')(e.currentTarget.checked)}
          />
        </SettingsCard>

        <SettingsCard title="Print to Quorvy">
          <Switch
            label="Enable Print to Quorvy"
            description="Watch a folder for new PDFs and upload them to Quorvy"
            checked={settings.printEnabled}
            onChange={(e) => dispatch(setPrintEnabled(e.currentTarget.checked))}
          />
          <div>
            <Group align="flex-end" gap="xs">
              <TextInput
                style={{ flex: 1 }}
                label="Print Folder Location"
                placeholder="Select a folder..."
                readOnly
                value={settings.printFolderPath}
              />
              <Button variant="default" onClick={changePrintFolder}>
                Change
              </Button>
            </Group>
            <Text size="xs" c="dimmed" mt={4}>
              Save PDFs to this folder from any app's "Print to PDF" option. New PDFs will trigger a
              dialog to assign a contact and upload.
            </Text>
          </div>
          <Switch
            label="Delete PDFs after upload"
            description="Remove PDF files from the print folder after successful upload"
            checked={settings.printDeleteAfterUpload}
            onChange={(e) => flag('print_delete_after_upload')(e.currentTarget.checked)}
          />
        </SettingsCard>

        <SettingsCard title="Scanner">
          <Select
            label="Default DPI"
            description="Default scan resolution for new scans"
            data={DEFAULT_DPI_OPTIONS}
            value={String(scanSettings.dpi)}
            onChange={(v) => saveScan({ dpi: v ? Number(v) : 300 })}
          />
          <Select
            label="Default Color Mode"
            description="Default color mode for new scans"
            data={COLOR_MODE_OPTIONS}
            value={scanSettings.colorMode}
            onChange={(v) => saveScan({ colorMode: v ?? 'color' })}
          />
          <Select
            label="Default Paper Size"
            description="Default paper size for new scans"
            data={PAPER_SIZE_OPTIONS}
            value={scanSettings.paperSize}
            onChange={(v) => saveScan({ paperSize: v ?? 'letter' })}
          />
          <Text size="xs" c="dimmed">
            These defaults will be pre-selected when you open the Scanner page. You can override
            them per scan.
          </Text>
        </SettingsCard>

        <SettingsCard title="About">
          <AboutRow />
        </SettingsCard>
      </Stack>
    </HeaderedScreen>
  );
}

function AboutRow() {
  const { status, currentVersion, checkNow, openPrompt } = useUpdate();
  return (
    <Group justify="space-between">
      <Text>{`Quorvy Desktop v${currentVersion || '—'}`}</Text>
      {status === 'available' ? (
        <Button color="yellow" onClick={openPrompt}>
          Updates Available
        </Button>
      ) : (
        <Button variant="default" loading={status === 'checking'} onClick={() => checkNow(false)}>
          {status === 'checking' ? 'Checking…' : status === 'uptodate' ? 'Updated' : 'Check for updates'}
        </Button>
      )}
    </Group>
  );
}
