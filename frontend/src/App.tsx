import { MantineProvider } from '@mantine/core';
import { Notifications } from '@mantine/notifications';
import { Provider } from 'react-redux';
import { BrowserRouter } from 'react-router';
import type { AppStore } from './store';
import { Root } from './Root';
import { theme } from './theme';
import { UpdateProvider } from './update/UpdateProvider';

// The render tree from the outside in: store, theme, notification area, update provider, router, root component.
export function App({ store }: { store: AppStore }) {
  return (
    <Provider store={store}>
      <MantineProvider theme={theme} defaultColorScheme="dark">
        <Notifications position="top-right" />
        <UpdateProvider>
          <BrowserRouter>
            <Root />
          </BrowserRouter>
        </UpdateProvider>
      </MantineProvider>
    </Provider>
  );
}
