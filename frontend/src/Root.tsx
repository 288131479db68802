import { AppShell, LoadingOverlay } from '@mantine/core';
import { useEffect } from 'react';
import { useNavigate } from 'react-router';
import { clearPkce, readPkce } from './auth/pkce';
import { useBridgeEvents } from './bridge/useBridgeEvents';
import { AppRoutes } from './AppRoutes';
import { PrintUploadDialog } from './capture/PrintUploadDialog';
import { ConflictDialog } from './dashboard/ConflictDialog';
import { useAppDispatch, useAppSelector } from './store';
import {
  checkAuthState,
  handleAuthCallback,
  sessionExpired,
  setAccessRevokedMessage,
  setSessionExpiredMessage,
  signout,
} from './store/authSlice';
import { addDetectedPdf, fetchPrintSettings, startPrintWatcher } from './store/printSlice';
import { addConflict, fetchStatus, triggerSync } from './store/syncSlice';

export const ACCESS_REVOKED_MESSAGE =
  'Your desktop access has been revoked by your firm administrator. All synced files have been ' +
  'removed from this device. Please sign in again if you believe this is a mistake.';

export const SESSION_EXPIRED_MESSAGE =
  'Your session has expired. Please sign in again to continue syncing. Your local files have ' +
  'been kept on this device.';

// Mounted once for the life of the page: asks for the sign-in state, hears the native events and
// renders the routes.
export function Root() {
  const dispatch = useAppDispatch();
  const navigate = useNavigate();
  const isLoading = useAppSelector((s) => s.auth.isLoading);
  const isAuthenticated = useAppSelector((s) => s.auth.isAuthenticated);

  useEffect(() => {
    dispatch(checkAuthState());
  }, [dispatch]);

  useBridgeEvents({
    navigate: (route) => {
      if (typeof route === 'string' && route.startsWith('/')) navigate(route);
    },
    signout_requested: () => {
      dispatch(signout());
    },
    auth_revoked: async () => {
      dispatch(setAccessRevokedMessage(ACCESS_REVOKED_MESSAGE));
      await dispatch(signout());
      navigate('/auth');
    },
    session_expired: async () => {
      dispatch(setSessionExpiredMessage(SESSION_EXPIRED_MESSAGE));
      await dispatch(sessionExpired());
      navigate('/auth');
    },
    sync_triggered: async () => {
      await dispatch(triggerSync());
      dispatch(fetchStatus());
    },
    print_pdf_detected: (pdf) => {
      dispatch(addDetectedPdf(pdf));
    },
    sync_conflict: (conflict) => {
      dispatch(addConflict(conflict));
    },
    auth_callback: (callback) => {
      // Only the sign-in that this page opened is completed; the poll may have taken it already.
      const pkce = readPkce();
      if (!pkce || !callback || callback.state !== pkce.state) return;
      clearPkce();
      dispatch(
        handleAuthCallback({ code: callback.code, codeVerifier: pkce.verifier, state: callback.state }),
      );
    },
  });

  useEffect(() => {
    if (!isAuthenticated) return;
    dispatch(fetchPrintSettings())
      .unwrap()
      .then(({ enabled }) => {
        if (enabled) dispatch(startPrintWatcher());
      })
      .catch(() => undefined);
  }, [isAuthenticated, dispatch]);

  if (isLoading) {
    return (
      <AppShell>
        <LoadingOverlay visible zIndex={1000} />
      </AppShell>
    );
  }
  return (
    <>
      <PrintUploadDialog />
      <ConflictDialog />
      <AppRoutes />
    </>
  );
}
