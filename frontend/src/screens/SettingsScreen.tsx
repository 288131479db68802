import { ScreenFrame } from '../components/ScreenFrame';

// Frame of the settings screen; its panels arrive with that screen.
export function SettingsScreen() {
  return <ScreenFrame title="Settings" />;
}
