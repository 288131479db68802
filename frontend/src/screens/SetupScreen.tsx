import { Alert, Button, Card, Group, Stack, Stepper, Text, TextInput, Title } from '@mantine/core';
import { IconFolder } from '@tabler/icons-react';
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { errorText, invoke, pickFolder } from '../bridge';
import { FullWindow } from '../components/FullWindow';
import { QuorvyMark } from '../components/QuorvyMark';
import { useAppDispatch, useAppSelector } from '../store';
import { setRequiresSetup } from '../store/authSlice';
import { getDriveFolder, setDriveFolder } from '../store/settingsSlice';

export function SetupScreen() {
  const dispatch = useAppDispatch();
  const navigate = useNavigate();
  const settingsError = useAppSelector((s) => s.settings.error);

  const [step, setStep] = useState(0);
  const [path, setPath] = useState('');
  const [busy, setBusy] = useState(false);
  // A refused folder (for instance one that is not empty) must not fail silently.
  const [failure, setFailure] = useState<string | null>(null);

  useEffect(() => {
    dispatch(getDriveFolder())
      .unwrap()
      .then(setPath)
      .catch(() => undefined);
  }, [dispatch]);

  const browse = async () => {
    try {
      const picked = await pickFolder({ title: 'Select Quorvy Drive Location' });
      if (picked) setPath(picked);
    } catch (e) {
      setFailure(errorText(e));
    }
  };

  const continueSetup = async () => {
    setBusy(true);
    setFailure(null);
    try {
      await dispatch(setDriveFolder(path)).unwrap();
      await invoke('initialize_drive');
      setStep(1);
    } catch (e) {
      setFailure(errorText(e));
    } finally {
      setBusy(false);
    }
  };

  const startSyncing = () => {
    dispatch(setRequiresSetup(false));
    navigate('/dashboard');
  };

  const shownError = failure ?? settingsError;

  return (
    <FullWindow>
      <Card shadow="xl" padding="xl" w={560} maw="100%">
        <Stack gap="lg">
          <Stack align="center" gap={4}>
            <QuorvyMark />
            <Title order={2}>Welcome to Quorvy Desktop</Title>
            <Text c="dimmed">Let's set up your sync folder</Text>
          </Stack>
          {shownError && (
            <Alert color="red" title="Setup error">
              {shownError}
            </Alert>
          )}
          <Stepper active={step} size="sm">
            <Stepper.Step label="Choose Location" description="Select sync folder">
              <Stack gap="sm" mt="md">
                <Text size="sm">
                  Choose where you want to store your Quorvy files. A new folder will be created at
                  this location.
                </Text>
                <Group gap="xs" wrap="nowrap">
                  <TextInput
                    aria-label="Sync folder"
                    readOnly
                    placeholder="Select a folder..."
                    value={path}
                    style={{ flex: 1 }}
                  />
                  <Button variant="default" leftSection={<IconFolder size={16} />} onClick={browse}>
                    Browse
                  </Button>
                </Group>
              </Stack>
            </Stepper.Step>
            <Stepper.Step label="Ready" description="Start syncing">
              <Stack gap="sm" mt="md">
                <Text size="sm">
                  Your Quorvy Drive is ready! Click "Start Syncing" to begin downloading your files.
                </Text>
                <Text size="sm" c="dimmed">
                  Location: {path}
                </Text>
              </Stack>
            </Stepper.Step>
          </Stepper>
          <Group justify="flex-end">
            {step === 0 ? (
              <Button
                variant="gradient"
                disabled={path === ''}
                loading={busy}
                onClick={continueSetup}
              >
                Continue
              </Button>
            ) : (
              <Button variant="gradient" onClick={startSyncing}>
                Start Syncing
              </Button>
            )}
          </Group>
        </Stack>
      </Card>
    </FullWindow>
  );
}
