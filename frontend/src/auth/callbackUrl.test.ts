import { describe, expect, it } from 'vitest';
import { parseCallbackInput } from './callbackUrl';

describe('parseCallbackInput', () => {
  it.each([
    ['full address', 'quorvy://auth/callback?code=abc&state=xyz', { code: 'abc', state: 'xyz' }],
    ['surrounding blanks', '  quorvy://auth/callback?code=abc&state=xyz \n', { code: 'abc', state: 'xyz' }],
    ['query only', 'code=abc&state=xyz', { code: 'abc', state: 'xyz' }],
    ['query with leading ?', '?state=xyz&code=abc', { code: 'abc', state: 'xyz' }],
    ['percent escapes and +', 'code=a%2Fb%3D&state=x+y', { code: 'a/b=', state: 'x y' }],
    ['empty code counts as present', 'quorvy://auth/callback?code=&state=xyz', { code: '', state: 'xyz' }],
    ['repeated key keeps the last value', 'code=1&code=2&state=s', { code: '2', state: 's' }],
    ['http address from the browser tab', 'https://app.example/cb?code=c&state=s#frag', { code: 'c', state: 's' }],
    ['no state', 'quorvy://auth/callback?code=abc', null],
    ['no code', 'state=xyz', null],
    ['blank', '   ', null],
    ['unparsable address', 'quorvy://[bad?code=a&state=b', null],
    ['plain words', 'hello world', null],
  ])('%s', (_, input, expected) => {
    expect(parseCallbackInput(input)).toEqual(expected);
  });
});
