import { describe, expect, it } from 'vitest';
import { FADE_MS, FadingGlyphs, GLYPH_PX, ICONS_WIDTH_PX, MAX_GLYPHS, VERIFY_AUDIENCE_MESSAGE, audienceScale, audienceSizeText, glyphCount, glyphLayout, glyphPlace } from './audience';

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

describe('glyphLayout', () => {
  // [icons, glyph size, per line, lines]
  it.each([
    [1, 32, 1, 1],
    [10, 32, 10, 1],
    [11, 29.241, 11, 1],
    [20, 16.466, 20, 1],
    [40, 16, 20, 2],
    [100, 9.803, 34, 3],
  ])('%d icons: %d px, %d a line, %d lines', (count, size, perLine, lines) => {
    const layout = glyphLayout(count);
    expect(layout.size).toBeCloseTo(size, 2);
    expect([layout.perLine, layout.lines]).toEqual([perLine, lines]);
  });
  it('keeps every glyph of every count inside the room of ten full-size icons', () => {
    expect(ICONS_WIDTH_PX).toBe(212);
    for (let count = 1; count <= MAX_GLYPHS; count++) {
      const layout = glyphLayout(count);
      expect(layout.width).toBeLessThanOrEqual(ICONS_WIDTH_PX + 1e-9);
      for (let i = 0; i < count; i++) {
        const { left, top } = glyphPlace(layout, i);
        expect(left).toBeGreaterThanOrEqual(0);
        expect(top).toBeGreaterThanOrEqual(0);
        expect(left + layout.size).toBeLessThanOrEqual(layout.width + 1e-9);
        expect(top + layout.size).toBeLessThanOrEqual(GLYPH_PX + 1e-9);
      }
    }
  });
});

describe('FadingGlyphs', () => {
  const drawn = (g: FadingGlyphs) => ({ glyphs: g.glyphs().map((on) => (on ? 1 : 0)).join(''), zero: g.zero() });
  it('fades leaving glyphs out for 100 ms, and a glyph back before then is the same one shown again', () => {
    const g = new FadingGlyphs(0);
    expect(drawn(g)).toEqual({ glyphs: '', zero: 'shown' });
    g.set(4, 1000);
    expect(drawn(g)).toEqual({ glyphs: '1111', zero: 'fading' });
    expect(g.trim(1000)).toBe(1000 + FADE_MS);
    expect(g.trim(1100)).toBe(Infinity);
    expect(drawn(g)).toEqual({ glyphs: '1111', zero: 'none' });
    g.set(1, 2000);
    g.set(3, 2050);
    expect(drawn(g)).toEqual({ glyphs: '1110', zero: 'none' });
    expect(g.trim(2099)).toBe(2100);
    expect(drawn(g)).toEqual({ glyphs: '1110', zero: 'none' });
    g.set(2, 2090);
    expect(g.trim(2100)).toBe(2190);
    expect(drawn(g)).toEqual({ glyphs: '110', zero: 'none' });
    g.set(0, 2200);
    expect(drawn(g)).toEqual({ glyphs: '00', zero: 'shown' });
    g.trim(2300);
    expect(drawn(g)).toEqual({ glyphs: '', zero: 'shown' });
  });
  it('draws no more than the cap, however fast and far the size moves', () => {
    const g = new FadingGlyphs(0);
    let most = 0;
    for (let t = 0; t < 100000; t++) {
      g.set((t * 7919) % 503, t);
      g.trim(t);
      most = Math.max(most, g.glyphs().length);
    }
    expect(most).toBe(MAX_GLYPHS);
    g.set(7, 100000);
    g.trim(100000 + FADE_MS);
    expect(drawn(g)).toEqual({ glyphs: '1111111', zero: 'none' });
  });
});
