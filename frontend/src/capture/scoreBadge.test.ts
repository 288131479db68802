import { describe, expect, it } from 'vitest';
import type { ContactMatch } from '../bridge/commands';
import { scoreBadge } from './scoreBadge';

const match = (score: number, matchTier: ContactMatch['matchTier']): ContactMatch => ({
  contactId: 'c',
  contactName: 'C',
  contactType: 'individual',
  score,
  matchTier,
});

describe('score badge', () => {
  it.each<[ContactMatch | null, string, string]>([
    [null, 'red', 'No Match'],
    [match(100, 'exact'), 'green', 'Exact (100)'],
    [match(95, 'normalized'), 'green', 'Normalized (95)'],
    [match(95, 'fuzzy'), 'green', 'Normalized (95)'],
    [match(94, 'fuzzy'), 'yellow', 'Fuzzy (94)'],
    [match(50, 'fuzzy'), 'yellow', 'Fuzzy (50)'],
    [match(49, 'fuzzy'), 'red', 'Low (49)'],
  ])('%j', (value, color, label) => {
    expect(scoreBadge(value)).toEqual({ color, label });
  });
});
