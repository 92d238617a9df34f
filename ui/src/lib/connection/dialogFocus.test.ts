import { describe, expect, it } from 'vitest';
import { nextFocus } from './dialogFocus';

describe('nextFocus', () => {
  // [count, from, backwards, to]
  it.each<[number, number, boolean, number | null]>([
    [5, 0, false, 1],
    [5, 3, false, 4],
    [5, 4, false, 0],
    [5, 0, true, 4],
    [5, 2, true, 1],
    [1, 0, false, 0],
    [1, 0, true, 0],
    [5, -1, false, 0],
    [5, -1, true, 4],
    // The focused control vanished from the list (disabled while busy, or the tab changed).
    [3, 7, false, 0],
    [0, -1, false, null],
    [0, -1, true, null],
  ])('%i controls, from %i, backwards %s -> %s', (count, from, backwards, to) => {
    expect(nextFocus(count, from, backwards)).toBe(to);
  });
});
