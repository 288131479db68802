// Stands in for the native side inside the browser: publishes a web channel with the `bridge`
// object before the page's bundle runs. Installed with Playwright's addInitScript. Every
// invocation, answer and event is checked against the contract file the page is built against;
// breaches are collected in `__fakeNative.state.violations`.
//   answers: command name -> the JSON result (static); failures: name -> error text;
//   held: names whose invocations wait until `__fakeNative.release(name, result)`.
export function installFakeNative({ contract, signedIn, webAppUrl, answers = {}, failures = {}, held = [] }) {
  const user = { id: 'u1', email: 'ana@example.com', name: 'Ana', account_id: 'a1', account_name: 'Firm' };
  const state = { signedIn, calls: [], opened: [], violations: [] };
  const commands = new Map(contract.commands.map((c) => [c.name, c]));
  const events = new Map(contract.events.map((e) => [e.name, e]));
  const RANGES = { u32: [0, 4294967295], u64: [0, Number.MAX_SAFE_INTEGER], i64: [Number.MIN_SAFE_INTEGER, Number.MAX_SAFE_INTEGER] };

  function checkFields(fields, value, path, out) {
    if (typeof value !== 'object' || value === null || Array.isArray(value)) {
      out.push(`${path}: expected an object`);
      return;
    }
    for (const field of fields) {
      if (!(field.key in value) || value[field.key] === undefined) {
        if (!field.optional) out.push(`${path}.${field.key}: missing`);
        continue;
      }
      checkValue(field.type, value[field.key], `${path}.${field.key}`, out);
    }
    const known = new Set(fields.map((f) => f.key));
    for (const key of Object.keys(value)) if (!known.has(key)) out.push(`${path}.${key}: not in the contract`);
  }

  function checkValue(type, value, path, out) {
    if (value === null) {
      if (type.type !== 'null' && !type.nullable) out.push(`${path}: null is not allowed`);
      return;
    }
    switch (type.type) {
      case 'null':
        out.push(`${path}: expected null`);
        return;
      case 'string':
      case 'boolean':
        if (typeof value !== type.type) out.push(`${path}: expected a ${type.type}`);
        return;
      case 'integer': {
        const [min, max] = RANGES[type.format ?? 'i64'];
        if (!Number.isInteger(value) || value < min || value > max) out.push(`${path}: expected an integer of ${type.format}`);
        return;
      }
      case 'array':
        if (!Array.isArray(value)) out.push(`${path}: expected an array`);
        else value.forEach((item, i) => checkValue(type.items, item, `${path}[${i}]`, out));
        return;
      case 'map':
        if (typeof value !== 'object' || Array.isArray(value)) out.push(`${path}: expected an object`);
        else for (const [k, v] of Object.entries(value)) checkValue(type.values, v, `${path}.${k}`, out);
        return;
      case 'record': {
        const record = contract.records[type.record];
        if (!record) out.push(`${path}: unknown record ${type.record}`);
        else checkFields(record.fields, value, path, out);
        return;
      }
      default:
        out.push(`${path}: unknown type ${type.type}`);
    }
  }

  const builtIn = (name, args) => {
    switch (name) {
      case 'get_auth_state':
        return { is_authenticated: state.signedIn, user: state.signedIn ? user : null };
      case 'exchange_code':
        state.signedIn = true;
        return { success: true, user, error: null };
      case 'desktop:open_url':
        state.opened.push(args.url);
        return null;
      case 'list_synced_files': {
        // As the native side answers: the names holding the search, at most the limit.
        if (!Array.isArray(answers[name])) return undefined;
        const search = (args?.search ?? '').toLowerCase();
        const found = answers[name].filter((f) => f.name.toLowerCase().includes(search));
        return args?.limit == null ? found : found.slice(0, args.limit);
      }
      default:
        return undefined;
    }
  };
  const defaults = {
    is_drive_configured: true,
    get_print_folder: '/home/u/Print to Quorvy',
    get_print_enabled: false,
    get_web_app_url: webAppUrl,
    start_auth: { code_verifier: 'v'.repeat(43), code_challenge: 'c'.repeat(43), state: 's'.repeat(22) },
    check_pending_auth: null,
    'desktop:app_version': '0.1.0',
  };
  // What an unanswered host service gives: no folder picked, No.
  const HOST_DEFAULTS = { 'desktop:pick_folder': null, 'desktop:ask_warning': false, 'desktop:open_url': null, 'desktop:restart': null };
  const waiting = new Map();

  function outcome(name, args) {
    if (name in failures) return { ok: false, text: failures[name] };
    const fromBuiltIn = builtIn(name, args);
    if (fromBuiltIn !== undefined) return { ok: true, value: fromBuiltIn };
    if (name in answers) return { ok: true, value: answers[name] };
    if (name in defaults) return { ok: true, value: defaults[name] };
    if (name in HOST_DEFAULTS) return { ok: true, value: HOST_DEFAULTS[name] };
    return { ok: false, text: `Command ${name} not found` };
  }

  const resolvedHandlers = [];
  const eventHandlers = [];
  const answer = (id, name, result) => {
    if (result.ok && commands.has(name)) checkValue(commands.get(name).result, result.value, `${name}(result)`, state.violations);
    const text = result.ok ? JSON.stringify(result.value) : result.text;
    resolvedHandlers.forEach((handler) => handler(id, result.ok, text));
  };
  const bridge = {
    invoke(id, name, argsJson) {
      const args = JSON.parse(argsJson);
      state.calls.push({ name, args });
      const command = commands.get(name);
      if (!command) state.violations.push(`${name}: not a command of the contract`);
      else checkFields(command.args, args, `${name}(args)`, state.violations);
      if (held.includes(name)) {
        waiting.set(name, id);
        return;
      }
      setTimeout(() => answer(id, name, outcome(name, args)), 5);
    },
    resolved: { connect: (handler) => resolvedHandlers.push(handler) },
    eventEmitted: { connect: (handler) => eventHandlers.push(handler) },
  };
  window.qt = { webChannelTransport: {} };
  window.QWebChannel = function (_transport, ready) {
    setTimeout(() => ready({ objects: { bridge } }), 0);
  };
  window.__fakeNative = {
    state,
    calls: (name) => state.calls.filter((c) => c.name === name).map((c) => c.args),
    emit(name, payload) {
      const event = events.get(name);
      if (!event) state.violations.push(`${name}: not an event of the contract`);
      else checkValue(event.payload, payload, `${name}(payload)`, state.violations);
      eventHandlers.forEach((handler) => handler(name, JSON.stringify(payload)));
    },
    answer(name, value) {
      answers[name] = value;
      delete failures[name];
    },
    fail(name, text) {
      failures[name] = text;
    },
    // Answers a held invocation; an object {error} fails it with that text.
    release(name, value) {
      const id = waiting.get(name);
      waiting.delete(name);
      held.splice(held.indexOf(name), 1);
      answer(id, name, value && typeof value === 'object' && 'error' in value ? { ok: false, text: value.error } : { ok: true, value });
    },
    isWaiting: (name) => waiting.has(name),
  };
}
