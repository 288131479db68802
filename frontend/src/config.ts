// Addresses of the document service per environment. The built page uses only WEB_APP_URL of the
// selected environment; a build can select another environment (QUORVY_ENV) or point the web
// application elsewhere (QUORVY_WEB_APP_URL), for instance at a local stand-in of the service.

declare const __QUORVY_ENV__: string;
declare const __QUORVY_WEB_APP_URL__: string;

export interface EnvironmentConfig {
  WEB_APP_URL: string;
  API_URL: string;
  DESKTOP_UPDATES_URL: string;
}

export type EnvironmentName = 'local' | 'development' | 'preproduction' | 'production';

export const ENVIRONMENTS: Record<EnvironmentName, EnvironmentConfig> = {
  local: {
    WEB_APP_URL: 'http://127.0.0.1:3000',
    API_URL: 'http://127.0.0.1:4000/v2',
    DESKTOP_UPDATES_URL: 'http://127.0.0.1:4000/desktop-updates',
  },
  development: {
    WEB_APP_URL: 'https://dev.app.quorvy.com',
    API_URL: 'https://dev.api.quorvy.com/v2',
    DESKTOP_UPDATES_URL: 'https://dev.updates.quorvy.com/desktop',
  },
  preproduction: {
    WEB_APP_URL: 'https://preprod.app.quorvy.com',
    API_URL: 'https://preprod.api.quorvy.com/v2',
    DESKTOP_UPDATES_URL: 'https://preprod.updates.quorvy.com/desktop',
  },
  production: {
    WEB_APP_URL: 'https://app.quorvy.com',
    API_URL: 'https://api.quorvy.com/v2',
    DESKTOP_UPDATES_URL: 'https://updates.quorvy.com/desktop',
  },
};

function selectEnvironment(): EnvironmentConfig {
  const name = (typeof __QUORVY_ENV__ === 'string' ? __QUORVY_ENV__ : 'production') as EnvironmentName;
  const selected = ENVIRONMENTS[name] ?? ENVIRONMENTS.production;
  const override = typeof __QUORVY_WEB_APP_URL__ === 'string' ? __QUORVY_WEB_APP_URL__ : '';
  return override ? { ...selected, WEB_APP_URL: override.replace(/\/+$/, '') } : selected;
}

export const config: EnvironmentConfig = selectEnvironment();
