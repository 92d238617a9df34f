import { describe, expect, it } from 'vitest';
import {
  countText, periodicInterval, pollTimeText, positionFromRate, rateFromPosition, simulatorSettings, timeText,
  toggledMultiplier, totalVotes,
} from './panel';

describe('panel rules', () => {
  it.each([
    [30000, '0:30'], [29001, '0:30'], [29000, '0:29'], [60000, '1:00'], [0, '0:00'], [1, '0:01'], [125000, '2:05'],
  ])('time %i ms reads %s', (ms, text) => {
    expect(timeText(ms)).toBe(text);
  });

  it.each([
    [0.1, 1, 10000], [2, 1, 500], [3, 1, 333], [50, 5, 100], [15, 2, 100], [1000, 100, 100], [10, 1, 100], [9.99, 1, 100],
  ])('a rate of %d/s gives %i votes every %i ms', (rate, votesPerTick, intervalMs) => {
    expect(simulatorSettings(rate)).toEqual({ votesPerTick, intervalMs });
  });

  it('the slider positions map to 0.1 … 1000 votes a second and back', () => {
    expect([0, 1, 2, 4].map(rateFromPosition).map((r) => Number(r.toPrecision(6)))).toEqual([0.1, 1, 10, 1000]);
    expect(positionFromRate(50)).toBeCloseTo(2.69897, 5);
  });

  it.each([
    ['in range', 2500, 2500], ['as text', '7000', 7000], ['below', 0, 1000], ['negative', -5, 1000], ['above', 100000, 30000],
    ['empty', '', undefined], ['null (an emptied number field)', null, undefined], ['not a number', 'abc', undefined],
    ['infinite', Infinity, undefined],
  ])('the periodic interval field: %s', (_, value, expected) => {
    expect(periodicInterval(value)).toBe(expected);
  });

  it('counts read as JSON numbers, totals add fractions', () => {
    expect(countText(3)).toBe('3');
    expect(countText(2.5)).toBe('2.5');
    expect(countText(0.1 + 0.2)).toBe('0.30000000000000004');
    expect(totalVotes(new Map([['ARC', 2.5], ['BAY', 3]]))).toBe(5.5);
    expect(totalVotes(new Map())).toBe(0);
  });

  it('poll times show hundredths, or "-" when none', () => {
    const at = new Date(2026, 2, 2, 14, 3, 7, 45).getTime();
    expect(pollTimeText(at, 'en-GB')).toBe('14:03:07.04');
    expect(pollTimeText(null)).toBe('-');
  });

  it.each([
    [1, 2, 2], [2, 2, 1], [0.5, 2, 2], [1, 0.5, 0.5], [0.5, 0.5, 1], [2, 0.5, 0.5],
  ])('a team at x%d pressing %d goes to %d', (current, pressed, next) => {
    expect(toggledMultiplier(current, pressed)).toBe(next);
  });
});
