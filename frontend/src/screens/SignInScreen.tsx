import { Alert, Button, Card, Group, Loader, Stack, Text, TextInput, Title } from '@mantine/core';
import { IconWorld, IconLink } from '@tabler/icons-react';
import { useEffect, useRef, useState } from 'react';
import { errorText, invoke, openUrl } from '../bridge';
import type { PendingAuthCallback } from '../bridge/commands';
import { parseCallbackInput } from '../auth/callbackUrl';
import { clearPkce, readPkce, storePkce } from '../auth/pkce';
import { FullWindow } from '../components/FullWindow';
import { useAppDispatch, useAppSelector } from '../store';
import {
  clearError,
  handleAuthCallback,
  setAccessRevokedMessage,
  setSessionExpiredMessage,
} from '../store/authSlice';

export const SIGN_IN_POLL_INTERVAL_MS = 1000;

export function buildSignInUrl(webAppUrl: string, codeChallenge: string, state: string): string {
  return (
    `${webAppUrl}/desktop-auth?code_challenge=${encodeURIComponent(codeChallenge)}` +
    `&state=${encodeURIComponent(state)}`
  );
}

export function SignInScreen({ pollIntervalMs = SIGN_IN_POLL_INTERVAL_MS }: { pollIntervalMs?: number }) {
  const dispatch = useAppDispatch();
  const accessRevokedMessage = useAppSelector((s) => s.auth.accessRevokedMessage);
  const sessionExpiredMessage = useAppSelector((s) => s.auth.sessionExpiredMessage);

  const [waiting, setWaiting] = useState(false);
  const [starting, setStarting] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [pasteOpen, setPasteOpen] = useState(false);
  const [pasteText, setPasteText] = useState('');
  const [pasteError, setPasteError] = useState<string | null>(null);

  const exchange = (callback: PendingAuthCallback, verifier: string) => {
    clearPkce();
    dispatch(handleAuthCallback({ code: callback.code, codeVerifier: verifier, state: callback.state }));
    setWaiting(false);
  };
  const exchangeRef = useRef(exchange);
  exchangeRef.current = exchange;

  useEffect(() => {
    if (!waiting) return;
    let stopped = false;
    const timer = setInterval(async () => {
      let result: PendingAuthCallback | null;
      try {
        result = await invoke('check_pending_auth');
      } catch {
        return; // a failed poll is retried on the next tick
      }
      if (stopped || !result) return;
      stopped = true;
      const pkce = readPkce();
      if (!pkce) {
        setError('Missing PKCE data. Please try signing in again.');
        setWaiting(false);
      } else if (result.state !== pkce.state) {
        setError('State mismatch. Please try signing in again.');
        setWaiting(false);
      } else {
        exchangeRef.current(result, pkce.verifier);
      }
    }, pollIntervalMs);
    return () => {
      stopped = true;
      clearInterval(timer);
    };
  }, [waiting, pollIntervalMs]);

  const signIn = async () => {
    setError(null);
    dispatch(clearError());
    setStarting(true);
    try {
      // The address of the web application is the program's setting (config.json), not the page's.
      const [webAppUrl, challenge] = await Promise.all([
        invoke('get_web_app_url'),
        invoke('start_auth'),
      ]);
      storePkce(challenge.code_verifier, challenge.state);
      await openUrl(buildSignInUrl(webAppUrl, challenge.code_challenge, challenge.state));
      setWaiting(true);
    } catch (e) {
      setError(errorText(e));
    } finally {
      setStarting(false);
    }
  };

  const completePaste = () => {
    const parsed = parseCallbackInput(pasteText);
    if (!parsed) {
      setPasteError('Could not find code and state in that URL.');
      return;
    }
    const pkce = readPkce();
    if (!pkce) {
      setPasteError('PKCE session expired. Click Cancel and start sign-in again.');
      return;
    }
    if (parsed.state !== pkce.state) {
      setPasteError('State mismatch. The URL may be from a different sign-in attempt.');
      return;
    }
    setPasteError(null);
    setPasteOpen(false);
    setPasteText('');
    exchange(parsed, pkce.verifier);
  };

  const cancel = () => {
    setWaiting(false);
    setError(null);
    setPasteOpen(false);
    setPasteText('');
    setPasteError(null);
    clearPkce();
  };

  return (
    <FullWindow>
      <Card shadow="xl" padding="xl" w={440} maw="100%">
        {waiting ? (
          <Stack align="center" gap="md">
            <Loader size="xl" />
            <Title order={3} ta="center">
              Waiting for Authentication...
            </Title>
            <Text c="dimmed" ta="center" size="sm">
              Complete the sign-in process in your browser. This window will update automatically
              once you're authenticated.
            </Text>
            <Button
              variant="subtle"
              size="xs"
              leftSection={<IconLink size={14} />}
              onClick={() => setPasteOpen((open) => !open)}
            >
              {pasteOpen ? 'Hide manual paste' : "Didn't open? Paste callback URL"}
            </Button>
            {pasteOpen && (
              <Stack gap="xs" w="100%">
                <Text size="sm" c="dimmed">
                  If the desktop app didn't open automatically, copy the callback URL from the
                  browser tab and paste it here.
                </Text>
                <TextInput
                  aria-label="Callback URL"
                  placeholder="quorvy://auth/callback?code=...&state=..."
                  value={pasteText}
                  onChange={(event) => setPasteText(event.currentTarget.value)}
                  error={pasteError}
                />
                <Button onClick={completePaste} disabled={pasteText.trim() === ''}>
                  Complete sign-in
                </Button>
              </Stack>
            )}
            <Button variant="default" onClick={cancel}>
              Cancel
            </Button>
          </Stack>
        ) : (
          <Stack gap="md">
            <Stack gap={4} align="center">
              <Title order={2}>Quorvy Desktop</Title>
              <Text c="dimmed">Sign in to sync your files</Text>
            </Stack>
            {accessRevokedMessage && (
              <Alert
                color="orange"
                title="Access Revoked"
                withCloseButton
                onClose={() => dispatch(setAccessRevokedMessage(null))}
              >
                {accessRevokedMessage}
              </Alert>
            )}
            {sessionExpiredMessage && (
              <Alert
                color="blue"
                title="Session Expired"
                withCloseButton
                onClose={() => dispatch(setSessionExpiredMessage(null))}
              >
                {sessionExpiredMessage}
              </Alert>
            )}
            {error && (
              <Alert color="red" title="Sign In Error" withCloseButton onClose={() => setError(null)}>
                {error}
              </Alert>
            )}
            <Button
              variant="gradient"
              size="lg"
              fullWidth
              loading={starting}
              leftSection={<IconWorld size={20} />}
              onClick={signIn}
            >
              Sign in with Browser
            </Button>
            <Group justify="center">
              <Text size="xs" c="dimmed" ta="center">
                You'll be redirected to your browser to securely sign in. Your credentials are
                never entered in this app.
              </Text>
            </Group>
          </Stack>
        )}
      </Card>
    </FullWindow>
  );
}
