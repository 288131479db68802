import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';
import { generate, OUTPUT_FILE, tsType } from '../../scripts/gen-contract.mjs';
import { contract, type ContractType } from '../test/contract';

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
      ],
    },
  },
};

// Type-checks the generated module beside a records module; the error texts, none when it compiles.
function compile(records: string, generated: string): string[] {
  const dir = mkdtempSync(join(tmpdir(), 'contract-gen-'));
  try {
    writeFileSync(join(dir, 'records.ts'), records);
    writeFileSync(join(dir, 'contract.gen.ts'), generated);
    const program = ts.createProgram([join(dir, 'contract.gen.ts')], {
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
});

describe('the contract generator', () => {
  it.each([
    ['text', { type: 'string' }, 'string'],
    ['known values', { type: 'string', values: ['idle', 'error'] }, '"idle" | "error"'],
    ['nullable integer', { type: 'integer', format: 'u64', nullable: true }, 'number | null'],
    ['null', { type: 'null' }, 'null'],
    ['array of values', { type: 'array', items: { type: 'string', values: ['a', 'b'] } }, '("a" | "b")[]'],
    ['map', { type: 'map', values: { type: 'string' } }, 'Record<string, string>'],
    ['nullable record', { type: 'record', record: 'LockStatus', nullable: true }, 'R.LockStatus | null'],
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
  ])('refuses %s', (_, bad, message) => {
    expect(() => generate(bad)).toThrow(message);
  });

  it('writes names, argument keys and types that the compiler holds the page to', () => {
    const generated = generate(small);
    expect(generated).toContain(
      'get_thing: { args: { thingId: string; limit?: number | null }; result: R.Thing };',
    );
    expect(generated).toContain('get_thing: ["thingId", "limit"],');
    expect(generated).toContain('thing_changed: R.Thing;');

    const matching = 'export interface Thing { thing_id: string; state: "on" | "off" }';
    expect(compile(matching, generated)).toEqual([]);
    // A record of the page whose keys drifted from the contract does not compile.
    const drifted = 'export interface Thing { thingId: string; state: "on" | "off" }';
    expect(compile(drifted, generated)).toEqual([
      "Type 'false' does not satisfy the constraint 'true'.",
    ]);
  });
});
