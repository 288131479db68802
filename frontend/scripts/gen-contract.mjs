// Writes src/bridge/contract.gen.ts from the contract shared with the native side
// (../contract/bridge-contract.json): every record type, the command and event names, every
// command's argument keys and types and its result type, and every event's payload type. The npm
// build and test scripts run it first; the output is not kept in git.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const CONTRACT_FILE = join(here, '..', '..', 'contract', 'bridge-contract.json');
export const OUTPUT_FILE = join(here, '..', 'src', 'bridge', 'contract.gen.ts');

// The host window's services carry a "desktop:" prefix.
const NAME = /^(desktop:)?[a-z][a-z0-9_]*$/;
// Names the module itself exports beside the records.
const RESERVED = new Set(['Commands', 'CommandName', 'Events', 'EventName']);
const IDENTIFIER = /^[A-Za-z_$][A-Za-z0-9_$]*$/;
const KEY = /^[A-Za-z_][A-Za-z0-9_]*$/;
const RECORD = /^[A-Z][A-Za-z0-9]*$/;

function checked(pattern, text, what) {
  if (typeof text !== 'string' || !pattern.test(text)) {
    throw new Error(`contract: ${what} ${JSON.stringify(text)} is not a usable name`);
  }
  return text;
}

// A property name as TypeScript writes it: quoted unless it is an identifier.
const prop = (name) => (IDENTIFIER.test(name) ? name : JSON.stringify(name));

// The TypeScript type of a contract type; records are the generated interfaces.
export function tsType(type, where) {
  let base;
  switch (type?.type) {
    case 'string':
      base = Array.isArray(type.values)
        ? type.values.map((v) => JSON.stringify(String(v))).join(' | ')
        : 'string';
      break;
    case 'boolean':
      base = 'boolean';
      break;
    case 'integer':
      base = 'number';
      break;
    case 'null':
      return 'null';
    case 'array': {
      const item = tsType(type.items, `${where}[]`);
      base = /[ |]/.test(item) ? `(${item})[]` : `${item}[]`;
      break;
    }
    case 'map':
      base = `Record<string, ${tsType(type.values, `${where}{}`)}>`;
      break;
    case 'record':
      base = checked(RECORD, type.record, `record name at ${where}`);
      break;
    default:
      throw new Error(`contract: unknown type ${JSON.stringify(type?.type)} at ${where}`);
  }
  return type.nullable ? `${base} | null` : base;
}

// One argument or record field: optional ones may be left out.
function field(entry, owner, what) {
  const key = checked(KEY, entry.key, `${what} of ${owner}`);
  return `${key}${entry.optional ? '?' : ''}: ${tsType(entry.type, `${owner}.${key}`)}`;
}

function argsType(command) {
  if (command.args.length === 0) return 'Record<never, never>';
  return `{ ${command.args.map((arg) => field(arg, command.name, 'argument key')).join('; ')} }`;
}

// A record as an interface, its keys in the contract's order; an optional field's default (the
// value the native side uses when the page leaves it out) is noted beside it.
function recordInterface(name, record) {
  const lines = record.fields.map((f) => {
    const note = f.default === undefined ? '' : ` // absent: ${JSON.stringify(f.default)}`;
    return `  ${field(f, name, 'key')};${note}`;
  });
  return `export interface ${name} {\n${lines.join('\n')}${lines.length ? '\n' : ''}}`;
}

const list = (items) => items.map((item) => `  ${item},`).join('\n');

// The module text for a parsed contract.
export function generate(contract) {
  const names = new Set();
  for (const entry of [...contract.commands, ...contract.events]) {
    checked(NAME, entry.name, 'command or event name');
    if (names.has(entry.name)) throw new Error(`contract: ${entry.name} is listed twice`);
    names.add(entry.name);
  }
  const commands = contract.commands;
  const events = contract.events;
  const records = Object.entries(contract.records);
  for (const [name] of records) {
    checked(RECORD, name, 'record name');
    if (RESERVED.has(name)) throw new Error(`contract: record ${name} clashes with a generated name`);
  }

  return `// Generated from contract/bridge-contract.json by scripts/gen-contract.mjs: do not edit.

// The records exchanged with the native side, keys in the order the native side writes them.
${records.map(([name, record]) => recordInterface(name, record)).join('\n\n')}

// Every native command: its argument object and its answer on success.
export interface Commands {
${commands.map((c) => `  ${prop(c.name)}: { args: ${argsType(c)}; result: ${tsType(c.result, c.name)} };`).join('\n')}
}

export type CommandName = keyof Commands;

export const COMMAND_NAMES = [
${list(commands.map((c) => JSON.stringify(c.name)))}
] as const satisfies readonly CommandName[];

// The argument keys of every command, in the contract's order.
export const COMMAND_ARG_KEYS = {
${list(commands.map((c) => `${prop(c.name)}: [${c.args.map((a) => JSON.stringify(a.key)).join(', ')}]`))}
} as const satisfies { [K in CommandName]: readonly (keyof Commands[K]['args'] & string)[] };

// Every native event and its payload.
export interface Events {
${events.map((e) => `  ${prop(e.name)}: ${tsType(e.payload, e.name)};`).join('\n')}
}

export type EventName = keyof Events;

export const EVENT_NAMES = [
${list(events.map((e) => JSON.stringify(e.name)))}
] as const satisfies readonly EventName[];
`;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const text = generate(JSON.parse(readFileSync(CONTRACT_FILE, 'utf8')));
  // Left untouched when current, so that watchers see no change.
  if (!existsSync(OUTPUT_FILE) || readFileSync(OUTPUT_FILE, 'utf8') !== text) writeFileSync(OUTPUT_FILE, text);
}
