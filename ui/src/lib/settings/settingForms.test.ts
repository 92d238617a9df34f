import { describe, expect, it } from 'vitest';
import { asFlag, asText, asUnsigned, pushedUnsigned, shownUnsigned } from './settingForms';
import { shownStrategy } from '$lib/rateLimiter/rateLimiter';

// Each value as settings.json may hold it, and what its field shows and its push carries.

describe('a text setting (the OSC target), default "9000"', () => {
  it.each<[string, unknown, string]>([
    ['a text', '7000', '7000'],
    ['an empty text', '', ''],
    ['a text that is no port', 'abc', 'abc'],
    ['a number', 7000, '7000'],
    ['a fraction', 7000.5, '7000.5'],
    ['a flag', true, 'true'],
    ['a list', [7000], '9000'],
    ['an object', { port: 7000 }, '9000'],
    ['null', null, '9000'],
  ])('%s', (_name, value, text) => expect(asText(value, '9000')).toBe(text));
});

describe('a flag setting', () => {
  it.each<[unknown, boolean]>([
    [true, true],
    [false, false],
    ['true', true],
    ['', false],
    [1, true],
    [0, false],
    [null, false],
  ])('%j', (value, flag) => expect(asFlag(value)).toBe(flag));
});

describe('a 64-bit unsigned setting, default 16', () => {
  it.each<[string, unknown, number]>([
    ['an integer', 50, 50],
    ['zero', 0, 0],
    ['the largest below 2^64', 2 ** 64 - 2048, 2 ** 64 - 2048],
    ['2^64', 2 ** 64, 16],
    ['beyond the 64-bit range', 1e20, 16],
    ['a negative number', -1, 16],
    ['a fraction', 12.5, 16],
    ['an emptied field', null, 16],
    ['a text that reads exactly as an integer', '50', 50],
    ['a text of zero', '0', 0],
    ['a text with a leading zero', '050', 16],
    ['a text with blanks', ' 50', 16],
    ['a text with an exponent', '5e1', 16],
    ['a text of a fraction', '12.5', 16],
    ['a text of a negative number', '-5', 16],
    ['an empty text', '', 16],
    ['a text beyond the range', '100000000000000000000', 16],
    ['a flag', true, 16],
    ['a list', [50], 16],
    ['an object', {}, 16],
  ])('%s', (_name, value, pushed) => expect(asUnsigned(value, 16)).toBe(pushed));

  // A typed value stands as typed, so the field never jumps while the user types in it; a stored
  // one shows as the value in force.
  it.each<[unknown, number | null, number]>([
    [12.5, 12.5, 16],
    [null, null, 16],
    [-1, -1, 16],
    [50, 50, 50],
    ['50', 50, 50],
    ['abc', 16, 16],
    [[50], 16, 16],
  ])('the number field shows %j as %j once typed in, as %j as stored', (value, typed, stored) => {
    expect([shownUnsigned(value, 16, true), shownUnsigned(value, 16, false)]).toEqual([typed, stored]);
  });

  // A typed value the program cannot take goes as typed, for the program to refuse and the page
  // to report: what the field shows is what the push carries.
  it.each<[unknown, number | null, number]>([
    [12.5, 12.5, 16],
    [null, null, 16],
    [-5, -5, 16],
    [-0.5, -0.5, 16],
    [1e20, 1e20, 16],
    [50, 50, 50],
    ['50', 50, 50],
    ['-5', 16, 16],
  ])('the push of %j is %j once typed in, %j as stored', (value, typed, stored) => {
    expect([pushedUnsigned(value, 16, true), pushedUnsigned(value, 16, false)]).toEqual([typed, stored]);
    expect(pushedUnsigned(value, 16, true)).toBe(shownUnsigned(value, 16, true));
  });
});

describe('the strategy', () => {
  it.each<[unknown, string]>([
    ['none', 'none'],
    ['discard', 'discard'],
    ['aggregate', 'aggregate'],
    ['Discard', 'none'],
    [' discard', 'none'],
    ['', 'none'],
    [1, 'none'],
    [null, 'none'],
  ])('%j', (value, strategy) => expect(shownStrategy(value)).toBe(strategy));
});
