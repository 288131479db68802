// Stands in for the native side inside the browser: publishes a web channel with the `bridge`
// object before the page's bundle runs. Installed with Playwright's addInitScript.
export function installFakeNative({ signedIn, webAppUrl }) {
  const user = {
    id: 'u1',
    email: 'ana@example.com',
    name: 'Ana',
    account_id: 'a1',
    account_name: 'Firm',
  };
  const state = { signedIn, calls: [], opened: [] };
  const answer = (name, args) => {
    switch (name) {
      case 'get_auth_state':
        return { is_authenticated: state.signedIn, user: state.signedIn ? user : null };
      case 'is_drive_configured':
        return true;
      case 'get_print_folder':
        return '/home/u/Print to Quorvy';
      case 'get_print_enabled':
        return false;
      case 'get_web_app_url':
        return webAppUrl;
      case 'start_auth':
        return { code_verifier: 'v'.repeat(43), code_challenge: 'c'.repeat(43), state: 's'.repeat(22) };
      case 'check_pending_auth':
        return null;
      case 'exchange_code':
        state.signedIn = true;
        return { success: true, user, error: null };
      case 'desktop:open_url':
        state.opened.push(args.url);
        return null;
      default:
        throw `Command ${name} not found`;
    }
  };
  const resolved = [];
  const events = [];
  const bridge = {
    invoke(id, name, argsJson) {
      const args = JSON.parse(argsJson);
      state.calls.push({ name, args });
      // Like the native side: the result as JSON text, or the error text itself.
      setTimeout(() => {
        let ok = true;
        let text;
        try {
          text = JSON.stringify(answer(name, args));
        } catch (error) {
          ok = false;
          text = String(error);
        }
        resolved.forEach((handler) => handler(id, ok, text));
      }, 5);
    },
    resolved: { connect: (handler) => resolved.push(handler) },
    eventEmitted: { connect: (handler) => events.push(handler) },
  };
  window.qt = { webChannelTransport: {} };
  window.QWebChannel = function (_transport, ready) {
    setTimeout(() => ready({ objects: { bridge } }), 0);
  };
  window.__fakeNative = {
    state,
    emit: (name, payload) => events.forEach((handler) => handler(name, JSON.stringify(payload))),
  };
}
