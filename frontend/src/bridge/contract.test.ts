import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { generate, OUTPUT_FILE, tsType } from '../../scripts/gen-contract.mjs';
import { contract, type ContractType } from '../test/contract';
import { invokedByPageMismatches, invokedCommands, pageSources } from '../test/pageInvocations';

const PAGE_SOURCES = join(dirname(fileURLToPath(import.meta.url)), '..');

// A contract of one command, one event and one record, for the generator's own checks.
const small = {
  commands: [
    {
      name: 'get_thing',
      args: [
        { key: 'thingId', type: { type: 'string' } },
        { key: 'limit', type: { type: 'integer', format: 'u32', nullable: true }, optional: true },
      ],
      result: { type: 'record', record: 'Thing' },
    },
  ],
  events: [{ name: 'thing_changed', payload: { type: 'record', record: 'Thing' } }],
  records: {
    Thing: {
      fields: [
        { key: 'thing_id', type: { type: 'string' } },
        { key: 'state', type: { type: 'string', values: ['on', 'off'] } },
        { key: 'size', type: { type: 'integer', format: 'u32' }, optional: true, default: 0 },
      ],
    },
  },
};

// Type-checks a page module beside the generated one; the error texts, none when it compiles.
function compile(page: string, generated: string): string[] {
  const dir = mkdtempSync(join(tmpdir(), 'contract-gen-'));
  try {
    writeFileSync(join(dir, 'page.ts'), page);
    writeFileSync(join(dir, 'contract.gen.ts'), generated);
    const program = ts.createProgram([join(dir, 'page.ts')], {
      strict: true,
      noEmit: true,
      target: ts.ScriptTarget.ES2022,
      module: ts.ModuleKind.ESNext,
      moduleResolution: ts.ModuleResolutionKind.Bundler,
      lib: ['lib.es2022.d.ts'],
      types: [],
    });
    return ts
      .getPreEmitDiagnostics(program)
      .map((d) => ts.flattenDiagnosticMessageText(d.messageText, '\n'));
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

describe('the page against the shared contract', () => {
  it('is built with the current generated module', () => {
    // A stale module (the generator not run after a contract change) fails here.
    expect(readFileSync(OUTPUT_FILE, 'utf8')).toBe(generate(contract));
  });

  it('names only records that the contract defines', () => {
    const missing: string[] = [];
    const visit = (t: ContractType, where: string) => {
      if (t.type === 'record' && !contract.records[t.record!]) missing.push(`${where}: ${t.record}`);
      if (t.items) visit(t.items, where);
      if (t.type === 'map') visit(t.values as ContractType, where);
    };
    contract.commands.forEach((c) => {
      visit(c.result, c.name);
      c.args.forEach((a) => visit(a.type, `${c.name}.${a.key}`));
    });
    contract.events.forEach((e) => visit(e.payload, e.name));
    Object.entries(contract.records).forEach(([name, r]) =>
      r.fields.forEach((f) => visit(f.type, `${name}.${f.key}`)),
    );
    expect(missing).toEqual([]);
  });

  it('marks exactly the commands that the page invokes', () => {
    const invoked = invokedCommands(pageSources(PAGE_SOURCES));
    expect(invoked.get('get_sync_status')).toEqual(['store/syncSlice.ts']);
    expect(invokedByPageMismatches(contract.commands, invoked)).toEqual([]);
  });
});

describe('the invokedByPage check', () => {
  const files = [
    {
      path: 'store/locks.ts',
      text: "export const a = () => invoke('lock_file', { fileId });\nconst b = other('get_thing');",
    },
    { path: 'screens/Locks.tsx', text: 'const c = <b onClick={() => invoke("lock_file", x)} />;' },
    { path: 'bridge/index.ts', text: "invoke('desktop:restart'); invoke(name);" },
  ];

  it('finds literal invocations in every file', () => {
    expect(Object.fromEntries(invokedCommands(files))).toEqual({
      lock_file: ['store/locks.ts', 'screens/Locks.tsx'],
      'desktop:restart': ['bridge/index.ts'],
    });
  });

  it('names a command the page invokes unmarked, one marked but never invoked, and an unknown one', () => {
    const commands = [
      { name: 'lock_file', invokedByPage: false },
      { name: 'get_thing', invokedByPage: true },
      { name: 'get_other' },
    ];
    expect(invokedByPageMismatches(commands, invokedCommands(files))).toEqual([
      'lock_file: invoked in store/locks.ts, screens/Locks.tsx but not marked invokedByPage',
      'get_thing: marked invokedByPage but the page never invokes it',
      'desktop:restart: invoked in bridge/index.ts but not in the contract',
    ]);
  });
});

describe('the contract generator', () => {
  it.each([
    ['text', { type: 'string' }, 'string'],
    ['known values', { type: 'string', values: ['idle', 'error'] }, '"idle" | "error"'],
    ['nullable integer', { type: 'integer', format: 'u64', nullable: true }, 'number | null'],
    ['null', { type: 'null' }, 'null'],
    ['array of values', { type: 'array', items: { type: 'string', values: ['a', 'b'] } }, '("a" | "b")[]'],
    ['map', { type: 'map', values: { type: 'string' } }, 'Record<string, string>'],
    ['nullable record', { type: 'record', record: 'LockStatus', nullable: true }, 'LockStatus | null'],
  ])('types %s', (_, type, expected) => {
    expect(tsType(type, 'x')).toBe(expected);
  });

  it.each([
    [
      'an unknown type',
      { ...small, commands: [{ name: 'put', args: [{ key: 'a', type: { type: 'float' } }], result: { type: 'null' } }] },
      'unknown type "float" at put.a',
    ],
    ['a name that is no identifier', { ...small, events: [{ name: 'thing-changed', payload: { type: 'null' } }] }, 'thing-changed'],
    ['a name listed twice', { ...small, events: [{ name: 'get_thing', payload: { type: 'null' } }] }, 'get_thing is listed twice'],
    ['a record named like a generated type', { ...small, records: { ...small.records, Commands: { fields: [] } } }, 'record Commands clashes'],
  ])('refuses %s', (_, bad, message) => {
    expect(() => generate(bad)).toThrow(message);
  });

  it('writes records, names, argument keys and types that the compiler holds the page to', () => {
    const generated = generate({
      ...small,
      commands: [...small.commands, { name: 'desktop:restart', args: [], result: { type: 'null' } }],
    });
    expect(generated).toContain(
      'export interface Thing {\n  thing_id: string;\n  state: "on" | "off";\n  size?: number; // absent: 0\n}',
    );
    expect(generated).toContain('get_thing: { args: { thingId: string; limit?: number | null }; result: Thing };');
    expect(generated).toContain('"desktop:restart": { args: Record<never, never>; result: null };');
    expect(generated).toContain('get_thing: ["thingId", "limit"],');
    expect(generated).toContain('thing_changed: Thing;');

    const use = (record: string) =>
      `import type { Commands, Thing } from './contract.gen';\n` +
      `export const thing: Thing = ${record};\n` +
      `export const answer: Commands['get_thing']['result'] = thing;\n`;
    expect(compile(use("{ thing_id: 'a', state: 'on' }"), generated)).toEqual([]);
    // A page whose record drifted from the contract does not compile: a key renamed, a value
    // outside the known ones.
    expect(compile(use("{ thingId: 'a', state: 'on' }"), generated)).not.toEqual([]);
    expect(compile(use("{ thing_id: 'a', state: 'dim' }"), generated)).not.toEqual([]);
  });
});
