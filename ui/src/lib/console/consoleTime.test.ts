import { describe, expect, it } from 'vitest';
import { formatConsoleTime } from './consoleTime';

describe('formatConsoleTime', () => {
  const local = (h: number, m: number, s: number, ms: number) => new Date(2026, 0, 15, h, m, s, ms).getTime();
  it.each([
    ['an afternoon time', local(14, 3, 7, 45), '14:03:07.045'],
    ['midnight shows 00, not 24', local(0, 0, 0, 0), '00:00:00.000'],
    ['just before midnight', local(23, 59, 59, 999), '23:59:59.999'],
    ['one in the morning', local(1, 2, 3, 4), '01:02:03.004'],
  ])('%s', (_name, timestamp, expected) => {
    expect(formatConsoleTime(timestamp)).toBe(expected);
  });
});
