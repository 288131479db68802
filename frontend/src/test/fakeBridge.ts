import { afterEach, beforeEach, expect } from 'vitest';
import { setTransport } from '../bridge';
import type { CommandName, CommandResult, EventName, Events } from '../bridge/commands';
import type { EventHandler, Transport, Unlisten } from '../bridge/transport';
import { checkEventPayload, checkInvocation, checkResult } from './contract';

type Handler = (args: Record<string, unknown>) => unknown;

// What an unanswered host service gives: no folder picked, No, and a version.
const HOST_DEFAULTS: Record<string, unknown> = {
  'desktop:pick_folder': null,
  'desktop:ask_warning': false,
  'desktop:open_url': null,
  'desktop:app_version': '0.0.0',
  'desktop:restart': null,
};

// A stand-in for the native side. Every invocation, every answer and every event is checked
// against the shared contract; breaches are collected in `violations`.
export class FakeBridge implements Transport {
  readonly calls: { name: string; args: Record<string, unknown> }[] = [];
  readonly violations: string[] = [];
  private readonly handlers = new Map<string, Handler>();
  private readonly listeners = new Map<string, Set<EventHandler>>();
  // When set, listen() resolves only after this promise does.
  listenGate: Promise<void> | null = null;

  // Answers a command; a handler that throws (or rejects with) a text makes the command fail.
  answer<K extends CommandName>(
    name: K,
    handler: CommandResult<K> | ((args: Record<string, unknown>) => CommandResult<K> | Promise<CommandResult<K>>),
  ): this {
    this.handlers.set(name, typeof handler === 'function' ? (handler as Handler) : () => handler);
    return this;
  }

  fail(name: CommandName, text: string): this {
    this.handlers.set(name, () => Promise.reject(text));
    return this;
  }

  async invoke(name: string, args: Record<string, unknown>): Promise<unknown> {
    this.calls.push({ name, args });
    this.violations.push(...checkInvocation(name, args));
    const handler = this.handlers.get(name);
    if (!handler) {
      // The host window's services answer whatever the screen shows; a test answers them when
      // the answer matters.
      return name.startsWith('desktop:') ? HOST_DEFAULTS[name] : Promise.reject(`Command ${name} not found`);
    }
    const result = await handler(args);
    this.violations.push(...checkResult(name, result));
    return result;
  }

  async listen(event: string, handler: EventHandler): Promise<Unlisten> {
    if (this.listenGate) await this.listenGate;
    let set = this.listeners.get(event);
    if (!set) this.listeners.set(event, (set = new Set()));
    set.add(handler);
    return () => {
      set.delete(handler);
    };
  }

  emit<E extends EventName>(event: E, payload: Events[E]): void {
    this.violations.push(...checkEventPayload(event, payload));
    for (const handler of [...(this.listeners.get(event) ?? [])]) handler(payload);
  }

  listenerCount(event: EventName): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  callsOf(name: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.name === name).map((c) => c.args);
  }
}

// Installs a fresh fake for every test of the calling file and fails a test that breached the
// contract.
export function useFakeBridge(): { readonly current: FakeBridge } {
  const holder = { current: new FakeBridge() };
  beforeEach(() => {
    holder.current = new FakeBridge();
    setTransport(holder.current);
  });
  afterEach(() => {
    expect(holder.current.violations).toEqual([]);
    setTransport(null);
  });
  return holder;
}
