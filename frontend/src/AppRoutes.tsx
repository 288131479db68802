import type { ReactNode } from 'react';
import { Navigate, Route, Routes } from 'react-router';
import { useAppSelector } from './store';
import { BulkUploadScreen } from './screens/BulkUploadScreen';
import { DashboardScreen } from './screens/DashboardScreen';
import { ScannerScreen } from './screens/ScannerScreen';
import { SettingsScreen } from './screens/SettingsScreen';
import { SetupScreen } from './screens/SetupScreen';
import { SignInScreen } from './screens/SignInScreen';

function SignedIn({ children }: { children: ReactNode }) {
  const isAuthenticated = useAppSelector((s) => s.auth.isAuthenticated);
  return isAuthenticated ? children : <Navigate to="/auth" replace />;
}

function Dashboard() {
  const requiresSetup = useAppSelector((s) => s.auth.requiresSetup);
  return requiresSetup ? <Navigate to="/setup" replace /> : <DashboardScreen />;
}

export function AppRoutes() {
  const isAuthenticated = useAppSelector((s) => s.auth.isAuthenticated);
  return (
    <Routes>
      <Route
        path="/auth"
        element={isAuthenticated ? <Navigate to="/dashboard" replace /> : <SignInScreen />}
      />
      <Route path="/setup" element={<SignedIn><SetupScreen /></SignedIn>} />
      <Route path="/dashboard" element={<SignedIn><Dashboard /></SignedIn>} />
      <Route path="/settings" element={<SignedIn><SettingsScreen /></SignedIn>} />
      <Route path="/bulk-upload" element={<SignedIn><BulkUploadScreen /></SignedIn>} />
      <Route path="/scanner" element={<SignedIn><ScannerScreen /></SignedIn>} />
      <Route
        path="*"
        element={<Navigate to={isAuthenticated ? '/dashboard' : '/auth'} replace />}
      />
    </Routes>
  );
}
