import { MantineProvider } from '@mantine/core';
import { render } from '@testing-library/react';
import { Provider } from 'react-redux';
import { MemoryRouter, useLocation } from 'react-router';
import { Root } from '../Root';
import { makeStore, type AppStore } from '../store';
import { theme } from '../theme';

// Renders the whole page at a route, the way the program shows it, with a probe of the current path.
export function renderApp(route: string, store: AppStore = makeStore()) {
  const location = { pathname: '' };
  function LocationProbe() {
    location.pathname = useLocation().pathname;
    return null;
  }
  const view = render(
    <Provider store={store}>
      <MantineProvider theme={theme} defaultColorScheme="dark">
        <MemoryRouter initialEntries={[route]}>
          <Root />
          <LocationProbe />
        </MemoryRouter>
      </MantineProvider>
    </Provider>,
  );
  return { ...view, store, location };
}
