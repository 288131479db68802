import { MantineProvider } from '@mantine/core';
import { render } from '@testing-library/react';
import { Provider } from 'react-redux';
import { MemoryRouter, useLocation } from 'react-router';
import { Root } from '../Root';
import { makeStore, type AppStore } from '../store';
import { theme } from '../theme';
import { UpdateProvider } from '../update/UpdateProvider';
import type { Updater } from '../update/updater';

// An update server that never has anything new.
export const NO_UPDATES: Updater = {
  version: async () => '0.1.0',
  check: async () => null,
  downloadAndInstall: async () => undefined,
  relaunch: async () => undefined,
};

// Renders the whole page at a route, the way the program shows it, with a probe of the current path.
export function renderApp(route: string, store: AppStore = makeStore(), updater: Updater = NO_UPDATES) {
  const location = { pathname: '' };
  function LocationProbe() {
    location.pathname = useLocation().pathname;
    return null;
  }
  const view = render(
    <Provider store={store}>
      <MantineProvider theme={theme} defaultColorScheme="dark">
        <UpdateProvider updater={updater}>
          <MemoryRouter initialEntries={[route]}>
            <Root />
            <LocationProbe />
          </MemoryRouter>
        </UpdateProvider>
      </MantineProvider>
    </Provider>,
  );
  return { ...view, store, location };
}
