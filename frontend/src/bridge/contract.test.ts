import { describe, expect, it } from 'vitest';
import { contract, type ContractType } from '../test/contract';
import { COMMAND_ARG_KEYS, EVENT_NAMES } from './commands';

describe('the page against the shared contract', () => {
  it('knows every command with exactly the contract argument keys', () => {
    const fromContract = Object.fromEntries(
      contract.commands.map((c) => [c.name, c.args.map((a) => a.key).sort()]),
    );
    const fromPage = Object.fromEntries(
      Object.entries(COMMAND_ARG_KEYS).map(([name, keys]) => [name, [...keys].sort()]),
    );
    expect(fromPage).toEqual(fromContract);
    expect(contract.commands).toHaveLength(53);
  });

  it('knows every event of the contract', () => {
    expect([...EVENT_NAMES].sort()).toEqual(contract.events.map((e) => e.name).sort());
    expect(contract.events).toHaveLength(15);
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
