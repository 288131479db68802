import {
  Alert,
  Badge,
  Button,
  Card,
  Checkbox,
  Code,
  Group,
  Loader,
  Progress,
  ScrollArea,
  Select,
  SimpleGrid,
  Stack,
  Stepper,
  Switch,
  Table,
  Text,
  ThemeIcon,
  Title,
} from '@mantine/core';
import { IconAlertTriangle, IconCircleCheck, IconUpload } from '@tabler/icons-react';
import { useEffect, useMemo } from 'react';
import { useNavigate } from 'react-router';
import { pickFolder } from '../bridge';
import { useBridgeEvents } from '../bridge/useBridgeEvents';
import { contactDisplayName, contactTypeOf } from '../capture/contacts';
import { scoreBadge } from '../capture/scoreBadge';
import { HeaderedScreen } from '../components/ScreenHeader';
import { formatFileSize } from '../format/size';
import { useAppDispatch, useAppSelector } from '../store';
import {
  executeUpload,
  matchContacts,
  resetBulkUpload,
  runHadFailures,
  scanDirectory,
  setSelectedPath,
  setUploadRootFiles,
  updateAssignment,
  updateProgress,
  type BulkStep,
} from '../store/bulkUploadSlice';

const STEP_INDEX: Record<BulkStep, number> = { select: 0, review: 1, uploading: 2, complete: 4 };

const EXAMPLE_TREE = [
  'Selected Folder/',
  '├── John Smith/',
  '│   ├── tax_return_2025.pdf',
  '│   └── w2.pdf',
  '├── Acme Corp/',
  '│   └── 1099.pdf',
  '└── Jane Doe/',
  '    └── bank_statement.pdf',
].join('\n');

// Uploads a folder's sub-folders, each to the contact its name matches.
export function BulkUploadScreen() {
  const dispatch = useAppDispatch();
  const step = useAppSelector((s) => s.bulkUpload.step);
  const error = useAppSelector((s) => s.bulkUpload.error);

  useBridgeEvents({ bulk_upload_progress: (progress) => dispatch(updateProgress(progress)) });
  useEffect(() => () => void dispatch(resetBulkUpload()), [dispatch]);

  return (
    <HeaderedScreen title="Bulk Upload" icon={<IconUpload size={20} />} width={900}>
      <Stack>
        <Stepper active={STEP_INDEX[step]} size="sm">
          <Stepper.Step label="Select Folder" />
          <Stepper.Step label="Review Matches" />
          <Stepper.Step label="Upload" />
          <Stepper.Step label="Complete" />
        </Stepper>
        {error && (
          <Alert color="red" icon={<IconAlertTriangle size={18} />}>
            {error}
          </Alert>
        )}
        {step === 'select' && <SelectStep />}
        {step === 'review' && <ReviewStep />}
        {step === 'uploading' && <UploadingStep />}
        {step === 'complete' && <CompleteStep />}
      </Stack>
    </HeaderedScreen>
  );
}

function SelectStep() {
  const dispatch = useAppDispatch();
  const { selectedPath, scanResult, isScanning, isMatching } = useAppSelector((s) => s.bulkUpload);

  const choose = async () => {
    let path: string | null;
    try {
      path = await pickFolder({});
    } catch {
      return;
    }
    if (!path) return;
    dispatch(setSelectedPath(path));
    dispatch(scanDirectory(path));
  };

  return (
    <>
      <Card withBorder>
        <Title order={4}>Bulk Upload Files to Contacts</Title>
        <Text size="sm" c="dimmed" mt="xs">
          Upload files to multiple contacts at once. Select a folder where each subfolder is named
          after a contact. Quorvy will match subfolder names to your contacts and upload the files
          inside each one.
        </Text>
        <Text size="sm" fw={600} mt="md">
          Expected folder structure
        </Text>
        <Code block mt={4}>
          {EXAMPLE_TREE}
        </Code>
        <Text size="sm" fw={600} mt="md">
          How it works
        </Text>
        <Stack gap={2} mt={4}>
          <Text size="sm">1. Select a folder containing subfolders named after your contacts.</Text>
          <Text size="sm">
            2. Quorvy scans and matches each subfolder name to a contact using exact, normalized,
            and fuzzy matching.
          </Text>
          <Text size="sm">
            3. Review the matches — you can reassign, correct, or skip any folder before uploading.
          </Text>
          <Text size="sm">
            4. Unmatched folders are flagged so you can manually assign them or skip them entirely.
          </Text>
        </Stack>
        <Button mt="md" size="lg" variant="gradient" loading={isScanning} onClick={choose}>
          {isScanning ? 'Scanning...' : 'Select Folder'}
        </Button>
        {selectedPath && (
          <Text size="sm" mt="xs">
            {'Selected: '}
            {selectedPath}
          </Text>
        )}
      </Card>
      {scanResult && (
        <Card withBorder>
          <Title order={4} mb="sm">
            Scan Summary
          </Title>
          <SimpleGrid cols={{ base: 2, sm: 4 }}>
            <Stat label="Folders" value={String(scanResult.folders.length)} />
            <Stat label="Total Files" value={String(scanResult.totalFiles)} />
            <Stat label="Total Size" value={formatFileSize(scanResult.totalSize)} />
            {scanResult.rootFiles.length > 0 && (
              <Stat label="Root Files" value={String(scanResult.rootFiles.length)} />
            )}
          </SimpleGrid>
          <Button
            mt="md"
            loading={isMatching}
            disabled={scanResult.folders.length === 0}
            onClick={() => dispatch(matchContacts(scanResult))}
          >
            {isMatching ? 'Matching...' : 'Match Contacts'}
          </Button>
        </Card>
      )}
    </>
  );
}

function Stat({ label, value, color }: { label: string; value: string; color?: string }) {
  return (
    <div>
      <Text size="xs" c="dimmed">
        {label}
      </Text>
      <Text fw={700} size="lg" c={color}>
        {value}
      </Text>
    </div>
  );
}

function ReviewStep() {
  const dispatch = useAppDispatch();
  const { plan, assignments, uploadRootFiles } = useAppSelector((s) => s.bulkUpload);
  const options = useMemo(
    () =>
      (plan?.contacts ?? []).map((c) => ({
        value: `${c._id}|${contactTypeOf(c) ?? 'individual'}`,
        label: contactDisplayName(c),
      })),
    [plan],
  );
  if (!plan) return null;
  const canStart = assignments.some((a) => !a.skip && a.contactId);

  return (
    <>
      <Card withBorder>
        <Title order={4}>Review Contact Matches</Title>
        <Text size="sm" c="dimmed" mb="sm">
          Review the matches below. You can reassign contacts or skip folders.
        </Text>
        <Table striped>
          <Table.Thead>
            <Table.Tr>
              <Table.Th>Folder Name</Table.Th>
              <Table.Th>Match</Table.Th>
              <Table.Th>Score</Table.Th>
              <Table.Th>Assign Contact</Table.Th>
              <Table.Th>Client Visible</Table.Th>
              <Table.Th>Skip</Table.Th>
            </Table.Tr>
          </Table.Thead>
          <Table.Tbody>
            {assignments.map((row, index) => {
              const match = plan.matches[index]?.matchResult ?? null;
              const badge = scoreBadge(match);
              const value = row.contactId ? `${row.contactId}|${row.contactType ?? 'individual'}` : null;
              return (
                <Table.Tr key={row.folderPath} style={{ opacity: row.skip ? 0.5 : 1 }}>
                  <Table.Td>{row.folderName}</Table.Td>
                  <Table.Td>{match ? match.contactName : 'No match found'}</Table.Td>
                  <Table.Td>
                    <Badge color={badge.color}>{badge.label}</Badge>
                  </Table.Td>
                  <Table.Td>
                    <Select
                      aria-label={`Assign contact for ${row.folderName}`}
                      placeholder="Select contact..."
                      searchable
                      clearable
                      disabled={row.skip}
                      data={options}
                      value={value}
                      onChange={(v) => {
                        const at = v ? v.indexOf('|') : -1;
                        dispatch(
                          updateAssignment({
                            index,
                            assignment: v
                              ? { contactId: v.slice(0, at), contactType: v.slice(at + 1) }
                              : { contactId: null, contactType: null },
                          }),
                        );
                      }}
                    />
                  </Table.Td>
                  <Table.Td>
                    <Switch
                      aria-label={`Client visible for ${row.folderName}`}
                      disabled={row.skip}
                      checked={row.visibility === 'client_visible'}
                      onChange={(e) =>
                        dispatch(
                          updateAssignment({
                            index,
                            assignment: {
                              visibility: e.currentTarget.checked ? 'client_visible' : 'internal',
                            },
                          }),
                        )
                      }
                    />
                  </Table.Td>
                  <Table.Td>
                    <Checkbox
                      aria-label={`Skip ${row.folderName}`}
                      checked={row.skip}
                      onChange={(e) =>
                        dispatch(updateAssignment({ index, assignment: { skip: e.currentTarget.checked } }))
                      }
                    />
                  </Table.Td>
                </Table.Tr>
              );
            })}
          </Table.Tbody>
        </Table>
      </Card>
      {plan.rootFiles.length > 0 && (
        <Card withBorder>
          <Title order={5}>{`Root Files (${plan.rootFiles.length})`}</Title>
          <Text size="sm" c="dimmed">
            Files in the root of the selected folder (not in any subfolder)
          </Text>
          <Checkbox
            mt="sm"
            label="Include root files"
            checked={uploadRootFiles}
            onChange={(e) => dispatch(setUploadRootFiles(e.currentTarget.checked))}
          />
        </Card>
      )}
      <Group justify="space-between">
        <Button variant="default" onClick={() => dispatch(resetBulkUpload())}>
          Back
        </Button>
        <Button
          variant="gradient"
          disabled={!canStart}
          onClick={() =>
            dispatch(executeUpload({ assignments, rootFiles: plan.rootFiles, uploadRootFiles }))
          }
        >
          Start Upload
        </Button>
      </Group>
    </>
  );
}

function UploadingStep() {
  const progress = useAppSelector((s) => s.bulkUpload.progress);
  return (
    <Card withBorder>
      <Stack align="center" gap="sm">
        <Loader />
        <Text fw={600}>Uploading Files...</Text>
        {progress && (
          <Stack w="100%" gap={4}>
            <Progress
              value={progress.bytesTotal > 0 ? (progress.bytesCompleted / progress.bytesTotal) * 100 : 0}
            />
            <Text size="sm">{`${progress.filesCompleted} / ${progress.filesTotal} files`}</Text>
            <Text size="sm" c="dimmed">
              {`${formatFileSize(progress.bytesCompleted)} / ${formatFileSize(progress.bytesTotal)}`}
            </Text>
            {progress.currentFolder && (
              <Text size="sm">
                <b>{progress.currentFolder}</b>
                {progress.currentFile ? ` / ${progress.currentFile}` : ''}
              </Text>
            )}
            {progress.errors.length > 0 && (
              <Alert color="yellow">{`${progress.errors.length} error(s) so far`}</Alert>
            )}
          </Stack>
        )}
      </Stack>
    </Card>
  );
}

function CompleteStep() {
  const dispatch = useAppDispatch();
  const navigate = useNavigate();
  const result = useAppSelector((s) => s.bulkUpload.result);
  const failed = runHadFailures(result);
  return (
    <Card withBorder>
      <Stack align="center" gap="sm">
        <ThemeIcon color={failed ? 'yellow' : 'green'} size={48} radius="xl">
          {failed ? <IconAlertTriangle size={30} /> : <IconCircleCheck size={30} />}
        </ThemeIcon>
        <Title order={3}>{failed ? 'Upload Finished with Errors' : 'Upload Complete'}</Title>
        {result && (
          <SimpleGrid cols={3}>
            <Stat label="Files Uploaded" value={String(result.filesUploaded)} color="green" />
            <Stat label="Folders Created" value={String(result.foldersCreated)} color="blue" />
            {result.filesFailed > 0 && (
              <Stat label="Files Failed" value={String(result.filesFailed)} color="red" />
            )}
          </SimpleGrid>
        )}
        {result && result.errors.length > 0 && (
          <Card withBorder w="100%">
            <Title order={5} mb="xs">
              Errors
            </Title>
            <ScrollArea h={150}>
              {result.errors.map((e, i) => (
                <Text size="sm" key={`${e.filePath}-${i}`}>
                  <b>{e.fileName}</b>
                  {`: ${e.error}`}
                </Text>
              ))}
            </ScrollArea>
          </Card>
        )}
        <Group>
          <Button onClick={() => dispatch(resetBulkUpload())}>Upload More</Button>
          <Button variant="default" onClick={() => navigate('/dashboard')}>
            Back to Dashboard
          </Button>
        </Group>
      </Stack>
    </Card>
  );
}
