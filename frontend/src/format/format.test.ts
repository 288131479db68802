import { describe, expect, it } from 'vitest';
import { formatFileSize, formatMegabytes, formatSize } from './size';
import { formatNativeTime, parseNativeTime } from './time';

describe('size formatters', () => {
  it.each([
    [0, '0 B', '0 B'],
    [512, '512 B', '512 B'],
    [1023, '1023 B', '1023 B'],
    [1024, '1.0 KB', '1.0 KB'],
    [1536, '1.5 KB', '1.5 KB'],
    [1048575, '1024.0 KB', '1024.0 KB'],
    [1048576, '1.0 MB', '1.0 MB'],
    [5 * 1073741824, '5120.0 MB', '5.0 GB'],
  ])('%d bytes: %s (up to MB), %s (up to GB)', (bytes, upToMb, upToGb) => {
    expect(formatSize(bytes)).toBe(upToMb);
    expect(formatFileSize(bytes)).toBe(upToGb);
  });

  it('shows megabytes with one decimal for the update download', () => {
    expect(formatMegabytes(0)).toBe('0.0');
    expect(formatMegabytes(1572864)).toBe('1.5');
    expect(formatMegabytes(10 * 1048576 - 1)).toBe('10.0');
  });
});

describe('native time reader', () => {
  const instant = Date.UTC(2026, 0, 2, 3, 4, 5, 678);
  it.each([
    ['own UTC stamp', '2026-01-02T03:04:05.678Z', instant],
    ['RFC 3339, 9 digits', '2026-01-02T03:04:05.678901234+00:00', instant],
    ['RFC 3339, 6 digits', '2026-01-02T03:04:05.678901+00:00', instant],
    ['RFC 3339, no fraction', '2026-01-02T03:04:05+00:00', instant - 678],
    ['RFC 3339, other offset', '2026-01-02T05:04:05.678+02:00', instant],
    ['negative offset', '2026-01-01T22:04:05.678-05:00', instant],
    ['SQLite without zone is UTC', '2026-01-02 03:04:05', instant - 678],
    ['surrounding blanks', '  2026-01-02T03:04:05.678Z ', instant],
  ])('%s', (_, text, expected) => {
    expect(parseNativeTime(text)?.getTime()).toBe(expected);
  });

  it.each([[''], [null], [undefined], ['yesterday'], ['2026-13-02 03:04:05'], ['2026-01-02']])(
    'reads %j as no time',
    (text) => {
      expect(parseNativeTime(text)).toBeNull();
    },
  );

  it('formats a missing or unreadable time as "Never"', () => {
    expect(formatNativeTime(null)).toBe('Never');
    expect(formatNativeTime('garbage')).toBe('Never');
    expect(formatNativeTime('2026-01-02 03:04:05')).toBe(new Date(instant - 678).toLocaleString());
  });
});
