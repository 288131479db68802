// The wire between the page and the native side: a Qt web channel. The native side injects the
// channel's client script (which defines `QWebChannel`) and `qt.webChannelTransport` into the page
// before the bundle runs, and publishes one object, `bridge`:
//   bridge.invoke(id: string, name: string, argsJson: string)
//   signal bridge.resolved(id: string, ok: boolean, text: string)
//     ok: text is the result as JSON; not ok: text is the error text itself
//   signal bridge.eventEmitted(name: string, payloadJson: string)
// Everything that depends on that shape lives in this file.

export type Unlisten = () => void;
export type EventHandler = (payload: unknown) => void;

export interface Transport {
  // Resolves with the command's result; rejects with its error text.
  invoke(name: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
}

interface Signal<A extends unknown[]> {
  connect(handler: (...args: A) => void): void;
}

interface BridgeObject {
  invoke(id: string, name: string, argsJson: string): void;
  resolved: Signal<[string, boolean, string]>;
  eventEmitted: Signal<[string, string]>;
}

interface WebChannel {
  objects: { bridge?: BridgeObject };
}

type WebChannelConstructor = new (
  transport: unknown,
  onReady: (channel: WebChannel) => void,
) => unknown;

declare global {
  interface Window {
    qt?: { webChannelTransport?: unknown };
    QWebChannel?: WebChannelConstructor;
  }
}

export const BRIDGE_UNAVAILABLE = 'Native bridge not available';

function parsePayload(json: string): unknown {
  if (json === '' || json === undefined) return null;
  return JSON.parse(json);
}

export function createQtTransport(win: Window = window): Transport {
  const pending = new Map<string, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const handlers = new Map<string, Set<EventHandler>>();
  let nextId = 1;

  const onResolved = (id: string, ok: boolean, text: string) => {
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    if (!ok) {
      call.reject(text);
      return;
    }
    try {
      call.resolve(parsePayload(text));
    } catch {
      call.reject(`Invalid answer from the native side: ${text}`);
    }
  };

  const onEvent = (name: string, payloadJson: string) => {
    const set = handlers.get(name);
    if (!set || set.size === 0) return;
    let payload: unknown;
    try {
      payload = parsePayload(payloadJson);
    } catch {
      console.warn(`Dropped event ${name} with an unreadable payload`);
      return;
    }
    for (const handler of [...set]) handler(payload);
  };

  const ready = new Promise<BridgeObject>((resolve, reject) => {
    const Channel = win.QWebChannel;
    const wire = win.qt?.webChannelTransport;
    if (!Channel || !wire) {
      reject(BRIDGE_UNAVAILABLE);
      return;
    }
    new Channel(wire, (channel) => {
      const bridge = channel.objects.bridge;
      if (!bridge) {
        reject(BRIDGE_UNAVAILABLE);
        return;
      }
      bridge.resolved.connect(onResolved);
      bridge.eventEmitted.connect(onEvent);
      resolve(bridge);
    });
  });
  ready.catch(() => undefined);

  return {
    async invoke(name, args) {
      const bridge = await ready;
      const id = String(nextId++);
      return new Promise((resolve, reject) => {
        pending.set(id, { resolve, reject });
        bridge.invoke(id, name, JSON.stringify(args));
      });
    },
    async listen(event, handler) {
      await ready;
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(handler);
      return () => {
        set.delete(handler);
      };
    },
  };
}
