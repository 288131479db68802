import { describe, expect, it } from 'vitest';
import { expiryText, needsNameLookup } from './lockText';

describe('lock expiry', () => {
  const now = Date.UTC(2026, 0, 1, 12, 0, 0);
  const at = (seconds: number) => new Date(now + seconds * 1000).toISOString();
  it.each<[string | null, string]>([
    [null, ''],
    ['soon', ''],
    [at(-5), 'Expired'],
    [at(0), 'Expired'],
    [at(30), '<1 min'],
    [at(60), '1 min'],
    [at(599), '9 min'],
    ['2026-01-01 12:10:00', '10 min'],
  ])('%j: %j', (expires, text) => {
    expect(expiryText(expires, now)).toBe(text);
  });
});

describe('lock name lookup', () => {
  it.each<[string, string[], Record<string, string>, string[], boolean]>([
    ['no locks', [], {}, ['a'], false],
    ['first locks', ['a'], {}, [], true],
    ['same set, names known', ['a', 'b'], { a: 'A', b: 'B' }, ['b', 'a'], false],
    ['one released, another taken', ['a', 'c'], { a: 'A', b: 'B' }, ['a', 'b'], true],
    ['same set, a name missing', ['a', 'b'], { a: 'A' }, ['a', 'b'], true],
  ])('%s', (_, ids, known, last, expected) => {
    expect(needsNameLookup(ids, known, last)).toBe(expected);
  });
});
