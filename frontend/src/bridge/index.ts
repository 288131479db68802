// The one door to native code: every screen and store action goes through these functions.
import type { CommandArgs, CommandName, CommandResult, EventName, Events } from './commands';
import { createQtTransport, type Transport, type Unlisten } from './transport';

export type { Unlisten } from './transport';

let transport: Transport | null = null;

function current(): Transport {
  transport ??= createQtTransport();
  return transport;
}

// Replaces the wire, for tests.
export function setTransport(next: Transport | null): void {
  transport = next;
}

type ArgsParam<K extends CommandName> = keyof CommandArgs<K> extends never
  ? [args?: CommandArgs<K>]
  : [args: CommandArgs<K>];

export function invoke<K extends CommandName>(
  name: K,
  ...[args]: ArgsParam<K>
): Promise<CommandResult<K>> {
  return current().invoke(name, (args ?? {}) as Record<string, unknown>) as Promise<
    CommandResult<K>
  >;
}

export function listen<E extends EventName>(
  event: E,
  handler: (payload: Events[E]) => void,
): Promise<Unlisten> {
  return current().listen(event, handler as (payload: unknown) => void);
}

// Opens an address in the user's default browser.
export async function openUrl(url: string): Promise<void> {
  await invoke('desktop:open_url', { url });
}

// Shows the native folder picker; null when the user cancels.
export async function pickFolder(options: {
  title?: string;
  defaultPath?: string;
}): Promise<string | null> {
  const picked = await invoke('desktop:pick_folder', {
    title: options.title ?? null,
    defaultPath: options.defaultPath ?? null,
  });
  return picked !== null && picked !== '' ? picked : null;
}

// Asks a Yes/No question in a native warning box; true when Yes was chosen.
export async function askWarning(message: string, title: string): Promise<boolean> {
  return (await invoke('desktop:ask_warning', { message, title })) === true;
}

// The running program's version.
export async function appVersion(): Promise<string> {
  return invoke('desktop:app_version');
}

// Starts the program anew.
export async function restartProgram(): Promise<void> {
  await invoke('desktop:restart');
}

// Every rejection reaches the screens as a text.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && 'message' in error) return String(error.message);
  return String(error);
}
