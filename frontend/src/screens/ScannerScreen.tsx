import { ScreenFrame } from '../components/ScreenFrame';

// Frame of the scanner screen; its panels arrive with that screen.
export function ScannerScreen() {
  return <ScreenFrame title="Scanner" />;
}
