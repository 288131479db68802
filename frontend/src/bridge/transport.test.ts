import { describe, expect, it } from 'vitest';
import { BRIDGE_UNAVAILABLE, createQtTransport } from './transport';

// A web channel as the native side publishes it, with the page's calls recorded.
function fakeChannelWindow() {
  const resolved: ((id: string, ok: boolean, text: string) => void)[] = [];
  const events: ((name: string, json: string) => void)[] = [];
  const invoked: { id: string; name: string; argsJson: string }[] = [];
  const bridge = {
    invoke: (id: string, name: string, argsJson: string) => invoked.push({ id, name, argsJson }),
    resolved: { connect: (h: (typeof resolved)[number]) => resolved.push(h) },
    eventEmitted: { connect: (h: (typeof events)[number]) => events.push(h) },
  };
  const win = {
    qt: { webChannelTransport: {} },
    QWebChannel: function (_transport: unknown, ready: (channel: unknown) => void) {
      setTimeout(() => ready({ objects: { bridge } }), 0);
    },
  } as unknown as Window;
  return {
    win,
    invoked,
    resolve: (id: string, ok: boolean, text: string) => resolved.forEach((h) => h(id, ok, text)),
    emit: (name: string, json: string) => events.forEach((h) => h(name, json)),
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('Qt web channel transport', () => {
  it('matches answers to calls by id, whatever their order', async () => {
    const channel = fakeChannelWindow();
    const transport = createQtTransport(channel.win);
    const first = transport.invoke('get_drive_folder', {});
    const second = transport.invoke('set_drive_folder', { path: '/home/u/Drive' });
    await tick();
    expect(channel.invoked.map((c) => [c.name, JSON.parse(c.argsJson)])).toEqual([
      ['get_drive_folder', {}],
      ['set_drive_folder', { path: '/home/u/Drive' }],
    ]);
    channel.resolve(channel.invoked[1].id, false, 'Target folder is not empty: /x');
    channel.resolve(channel.invoked[0].id, true, JSON.stringify('/home/u/Quorvy Drive'));
    await expect(second).rejects.toBe('Target folder is not empty: /x');
    await expect(first).resolves.toBe('/home/u/Quorvy Drive');
  });

  it('delivers events to their listeners until they unlisten', async () => {
    const channel = fakeChannelWindow();
    const transport = createQtTransport(channel.win);
    const seen: unknown[] = [];
    const unlisten = await transport.listen('navigate', (p) => seen.push(p));
    await transport.listen('auth_revoked', () => seen.push('revoked'));
    channel.emit('navigate', '"/settings"');
    channel.emit('auth_revoked', 'null');
    channel.emit('navigate', '{broken');
    unlisten();
    channel.emit('navigate', '"/dashboard"');
    expect(seen).toEqual(['/settings', 'revoked']);
  });

  it('fails calls with a text when the page runs without the native side', async () => {
    const transport = createQtTransport({} as Window);
    await expect(transport.invoke('get_auth_state', {})).rejects.toBe(BRIDGE_UNAVAILABLE);
    await expect(transport.listen('navigate', () => undefined)).rejects.toBe(BRIDGE_UNAVAILABLE);
  });
});
