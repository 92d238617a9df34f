import { describe, expect, it } from 'vitest';
import { MAX_GLYPHS, VERIFY_AUDIENCE_MESSAGE, audienceScale, audienceSizeText, glyphCount } from './audience';

describe('audienceScale', () => {
  it.each([
    [0, 0, ''],
    [1, 1, ''],
    [10, 10, ''],
    [11, 2, 'x10'],
    [100, 10, 'x10'],
    [101, 2, 'x100'],
    [1000, 10, 'x100'],
    [1001, 2, 'x1k'],
    [10000, 10, 'x1k'],
    [10001, 2, 'x10k'],
    [250000, 25, 'x10k'],
    [-5, 0, ''],
    [NaN, 0, ''],
    [Infinity, 0, ''],
    [-Infinity, 0, ''],
  ])('size %d: %d icons, label %j', (size, count, label) => {
    expect(audienceScale(size)).toEqual({ count, label });
  });
  it('draws at most the cap, however large the count', () => {
    expect(audienceScale(5_000_000)).toEqual({ count: 500, label: 'x10k' });
    expect(glyphCount(audienceScale(5_000_000))).toBe(MAX_GLYPHS);
    expect(glyphCount(audienceScale(250000))).toBe(25);
  });
});

it('shows the exact size with digit grouping', () => {
  expect(audienceSizeText(12345, 'en-US')).toBe('12,345');
  expect(audienceSizeText(-7, 'en-US')).toBe('-7');
  expect(audienceSizeText(1234567, 'de-DE')).toBe('1.234.567');
});

it('asks for verification with the compact message', () => {
  expect(VERIFY_AUDIENCE_MESSAGE).toBe('{"action":"getLayoutStateVerifyAudience","data":{}}');
});
