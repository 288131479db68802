import { describe, expect, it } from 'vitest';
import { cacheSizeToWrite } from './cacheSize';

describe('cache size to write', () => {
  it.each<[string | number, number | null]>([
    ['', 5000],
    [1000, 1000],
    ['2500', 2500],
    [1, 100],
    [99, 100],
    [0, 100],
    [-5, 100],
    [50_000, 50_000],
    [50_001, 50_000],
    [1e9, 50_000],
    [250.6, 251],
    ['abc', null],
  ])('%j writes %j', (draft, expected) => {
    expect(cacheSizeToWrite(draft)).toBe(expected);
  });
});
