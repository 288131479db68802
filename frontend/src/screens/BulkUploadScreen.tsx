import { ScreenFrame } from '../components/ScreenFrame';

// Frame of the bulk upload screen; its panels arrive with that screen.
export function BulkUploadScreen() {
  return <ScreenFrame title="Bulk Upload" />;
}
