// Writes src/bridge/contract.gen.ts from the contract shared with the native side
// (../contract/bridge-contract.json): the command and event names, every command's argument keys
// and types and its result type, every event's payload type, and compile-time checks that the
// record types of src/bridge/records.ts have exactly the contract's keys. The npm build and test
// scripts run it first; the output is not kept in git.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const CONTRACT_FILE = join(here, '..', '..', 'contract', 'bridge-contract.json');
export const OUTPUT_FILE = join(here, '..', 'src', 'bridge', 'contract.gen.ts');

const NAME = /^[a-z][a-z0-9_]*$/;
const KEY = /^[A-Za-z_][A-Za-z0-9_]*$/;
const RECORD = /^[A-Z][A-Za-z0-9]*$/;

function checked(pattern, text, what) {
  if (typeof text !== 'string' || !pattern.test(text)) {
    throw new Error(`contract: ${what} ${JSON.stringify(text)} is not a usable name`);
  }
  return text;
}

// The TypeScript type of a contract type; records are the page's own types in records.ts.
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
      base = `R.${checked(RECORD, type.record, `record name at ${where}`)}`;
      break;
    default:
      throw new Error(`contract: unknown type ${JSON.stringify(type?.type)} at ${where}`);
  }
  return type.nullable ? `${base} | null` : base;
}

function argsType(command) {
  if (command.args.length === 0) return 'Record<never, never>';
  const fields = command.args.map((arg) => {
    const key = checked(KEY, arg.key, `argument key of ${command.name}`);
    return `${key}${arg.optional ? '?' : ''}: ${tsType(arg.type, `${command.name}.${key}`)}`;
  });
  return `{ ${fields.join('; ')} }`;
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
  for (const [name] of records) checked(RECORD, name, 'record name');

  return `// Generated from contract/bridge-contract.json by scripts/gen-contract.mjs: do not edit.
import type * as R from './records';

// Every native command: its argument object and its answer on success.
export interface Commands {
${commands.map((c) => `  ${c.name}: { args: ${argsType(c)}; result: ${tsType(c.result, c.name)} };`).join('\n')}
}

export type CommandName = keyof Commands;

export const COMMAND_NAMES = [
${list(commands.map((c) => JSON.stringify(c.name)))}
] as const satisfies readonly CommandName[];

// The argument keys of every command, in the contract's order.
export const COMMAND_ARG_KEYS = {
${list(commands.map((c) => `${c.name}: [${c.args.map((a) => JSON.stringify(a.key)).join(', ')}]`))}
} as const satisfies { [K in CommandName]: readonly (keyof Commands[K]['args'] & string)[] };

// Every native event and its payload.
export interface Events {
${events.map((e) => `  ${e.name}: ${tsType(e.payload, e.name)};`).join('\n')}
}

export type EventName = keyof Events;

export const EVENT_NAMES = [
${list(events.map((e) => JSON.stringify(e.name)))}
] as const satisfies readonly EventName[];

// The page's record types must have exactly the contract's keys.
type SameKeys<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type Expect<T extends true> = T;
export type RecordKeyChecks = [
${list(
  records.map(
    ([name, record]) =>
      `Expect<SameKeys<keyof R.${name}, ${
        record.fields.length === 0
          ? 'never'
          : record.fields.map((f) => JSON.stringify(checked(KEY, f.key, `key of ${name}`))).join(' | ')
      }>>`,
  ),
)}
];
`;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const text = generate(JSON.parse(readFileSync(CONTRACT_FILE, 'utf8')));
  // Left untouched when current, so that watchers see no change.
  if (!existsSync(OUTPUT_FILE) || readFileSync(OUTPUT_FILE, 'utf8') !== text) writeFileSync(OUTPUT_FILE, text);
}
