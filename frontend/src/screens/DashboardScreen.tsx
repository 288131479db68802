import { ScreenFrame } from '../components/ScreenFrame';

// Frame of the dashboard screen; its panels arrive with that screen.
export function DashboardScreen() {
  return <ScreenFrame title="Dashboard" />;
}
