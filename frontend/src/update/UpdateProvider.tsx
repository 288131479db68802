import { Alert, Button, Group, Modal, Progress, Stack, Text, TypographyStylesProvider } from '@mantine/core';
import { notifications } from '@mantine/notifications';
import {
  createContext,
  useCallback,
  useContext,
  useEffect,
  useMemo,
  useRef,
  useState,
  type ReactNode,
} from 'react';
import Markdown from 'react-markdown';
import { errorText, openUrl } from '../bridge';
import type { UpdateInfo } from '../bridge/commands';
import { formatMegabytes } from '../format/size';
import {
  applyDownloadEvent,
  CHECK_INTERVAL_MS,
  nativeUpdater,
  shouldCheckOnFocus,
  type DownloadProgress,
  type Updater,
  type UpdateStatus,
} from './updater';

export interface UpdateContextValue {
  status: UpdateStatus;
  update: UpdateInfo | null;
  currentVersion: string;
  newVersion: string | null;
  error: string | null;
  checkNow: (silent?: boolean) => Promise<void>;
  openPrompt: () => void;
}

const UpdateContext = createContext<UpdateContextValue | null>(null);

export function useUpdate(): UpdateContextValue {
  const value = useContext(UpdateContext);
  if (!value) throw new Error('useUpdate must be used within <UpdateProvider>');
  return value;
}

const NO_PROGRESS: DownloadProgress = { downloaded: 0, total: 0, percent: 0 };

// Checks for a new version at start and when the window comes back (at most hourly), offers it
// in a dialog, and downloads, installs and restarts.
export function UpdateProvider({
  children,
  updater = nativeUpdater,
  now = Date.now,
}: {
  children: ReactNode;
  updater?: Updater;
  now?: () => number;
}) {
  const [status, setStatus] = useState<UpdateStatus>('idle');
  const [update, setUpdate] = useState<UpdateInfo | null>(null);
  const [currentVersion, setCurrentVersion] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [installing, setInstalling] = useState(false);
  const [installError, setInstallError] = useState<string | null>(null);
  const [progress, setProgress] = useState<DownloadProgress>(NO_PROGRESS);
  const lastCheck = useRef(0);
  const statusRef = useRef(status);
  statusRef.current = status;

  const checkNow = useCallback(
    async (silent = false) => {
      lastCheck.current = now();
      setStatus('checking');
      setError(null);
      try {
        const found = await updater.check();
        if (found) {
          setUpdate(found);
          setStatus('available');
          if (!silent) setDialogOpen(true);
        } else {
          setUpdate(null);
          setStatus('uptodate');
          if (!silent) {
            notifications.show({
              color: 'green',
              title: 'No updates',
              message: "You're already on the latest version.",
            });
          }
        }
      } catch (e) {
        const text = errorText(e);
        setError(text);
        setStatus('error');
        if (!silent) {
          notifications.show({
            color: 'red',
            title: "Couldn't check for updates",
            message: text,
            autoClose: 10_000,
          });
        }
      }
    },
    [updater, now],
  );

  useEffect(() => {
    updater.version().then(setCurrentVersion, () => undefined);
    checkNow(true);
  }, [updater, checkNow]);

  useEffect(() => {
    const onReturn = () => {
      if (
        shouldCheckOnFocus({
          hidden: document.visibilityState === 'hidden',
          status: statusRef.current,
          lastCheck: lastCheck.current,
          now: now(),
          interval: CHECK_INTERVAL_MS,
        })
      ) {
        checkNow(true);
      }
    };
    window.addEventListener('focus', onReturn);
    document.addEventListener('visibilitychange', onReturn);
    return () => {
      window.removeEventListener('focus', onReturn);
      document.removeEventListener('visibilitychange', onReturn);
    };
  }, [checkNow, now]);

  const openPrompt = useCallback(() => {
    if (update) setDialogOpen(true);
  }, [update]);

  const install = async () => {
    setInstalling(true);
    setInstallError(null);
    setProgress(NO_PROGRESS);
    try {
      await updater.downloadAndInstall((event) => setProgress((p) => applyDownloadEvent(p, event)));
      await updater.relaunch();
    } catch (e) {
      setInstallError(errorText(e));
      setInstalling(false);
    }
  };

  const value = useMemo<UpdateContextValue>(
    () => ({
      status,
      update,
      currentVersion,
      newVersion: update?.version ?? null,
      error,
      checkNow,
      openPrompt,
    }),
    [status, update, currentVersion, error, checkNow, openPrompt],
  );

  return (
    <UpdateContext.Provider value={value}>
      {children}
      <Modal
        opened={dialogOpen && update !== null}
        onClose={() => setDialogOpen(false)}
        title="Update available"
        centered
        withCloseButton={!installing}
        closeOnClickOutside={!installing}
        closeOnEscape={!installing}
      >
        {update && (
          <Stack gap="sm">
            <Text>
              {`A new version of Quorvy (${update.version}) is available`}
              {currentVersion ? ` — you're on ${currentVersion}` : ''}
              {'.'}
            </Text>
            {update.notes && <ReleaseNotes text={update.notes} />}
            {installing && (
              <Stack gap={4}>
                <Progress value={progress.percent} animated />
                <Text size="sm">{`${progress.percent}%`}</Text>
                <Text size="sm" c="dimmed">
                  {progress.total > 0
                    ? `Downloading… ${formatMegabytes(progress.downloaded)} / ${formatMegabytes(progress.total)} MB`
                    : 'Installing…'}
                </Text>
              </Stack>
            )}
            {installError && (
              <Alert color="red" p="xs">
                {`Update failed: ${installError}`}
              </Alert>
            )}
            {!installing && (
              <Group justify="flex-end">
                <Button variant="default" onClick={() => setDialogOpen(false)}>
                  Later
                </Button>
                <Button variant="gradient" onClick={install}>
                  Install &amp; Restart
                </Button>
              </Group>
            )}
          </Stack>
        )}
      </Modal>
    </UpdateContext.Provider>
  );
}

// Release notes come from the update server: Markdown without raw HTML, links opened in the
// user's browser rather than in the program's window.
export function ReleaseNotes({ text }: { text: string }) {
  return (
    <TypographyStylesProvider fz="sm">
      <Markdown
        skipHtml
        components={{
          a: ({ href, children }) => (
            <a
              href={href}
              onClick={(e) => {
                e.preventDefault();
                if (href && /^https:\/\//.test(href)) openUrl(href).catch(() => undefined);
              }}
            >
              {children}
            </a>
          ),
          img: () => null,
        }}
      >
        {text}
      </Markdown>
    </TypographyStylesProvider>
  );
}
