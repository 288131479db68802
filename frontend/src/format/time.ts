// The native side writes times in three forms: its own UTC stamps ("2026-01-02T03:04:05.678Z"),
// RFC 3339 with a numeric offset and 0 to 9 fraction digits ("2026-01-02T03:04:05.123456+00:00"),
// and SQLite's CURRENT_TIMESTAMP ("2026-01-02 03:04:05", UTC without a zone). JavaScript engines
// read the last two differently, so every time goes through this one reader.
const TIME =
  /^(\d{4})-(\d{2})-(\d{2})[T ](\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d+))?)?\s*(Z|[+-]\d{2}:?\d{2})?$/i;

// The instant of a native time text, or null when it is empty or unreadable. A time without a
// zone is UTC.
export function parseNativeTime(text: string | null | undefined): Date | null {
  if (!text) return null;
  const m = TIME.exec(text.trim());
  if (!m) return null;
  const [, y, mo, d, h, mi, s = '0', frac = '', zone = 'Z'] = m;
  const ms = Number((frac + '000').slice(0, 3));
  let offsetMinutes = 0;
  if (zone.toUpperCase() !== 'Z') {
    const digits = zone.replace(':', '');
    const sign = digits[0] === '-' ? -1 : 1;
    offsetMinutes = sign * (Number(digits.slice(1, 3)) * 60 + Number(digits.slice(3, 5)));
  }
  const month = Number(mo);
  const day = Number(d);
  if (month < 1 || month > 12 || day < 1 || day > 31 || Number(h) > 23 || Number(mi) > 59) {
    return null;
  }
  const utc =
    Date.UTC(Number(y), month - 1, day, Number(h), Number(mi), Number(s), ms) -
    offsetMinutes * 60000;
  return Number.isNaN(utc) ? null : new Date(utc);
}

// A native time in the user's locale date-and-time form, or "Never" when there is none.
export function formatNativeTime(text: string | null | undefined): string {
  const date = parseNativeTime(text);
  return date ? date.toLocaleString() : 'Never';
}
