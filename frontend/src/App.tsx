import { MantineProvider } from '@mantine/core';
import { Notifications } from '@mantine/notifications';
import { Provider } from 'react-redux';
import { BrowserRouter } from 'react-router';
import type { AppStore } from './store';
import { Root } from './Root';
import { theme } from './theme';

// The render tree from the outside in: store, theme, notification area, router, root component.
export function App({ store }: { store: AppStore }) {
  return (
    <Provider store={store}>
      <MantineProvider theme={theme} defaultColorScheme="dark">
        <Notifications position="top-right" />
        <BrowserRouter>
          <Root />
        </BrowserRouter>
      </MantineProvider>
    </Provider>
  );
}
