import { errorText } from '$lib/endpoints/endpoints';

// How many person icons stand for an audience size, and the scale label beside them.

export interface AudienceScale {
  count: number;
  label: string;
}

// Past this the row of icons would only grow off the screen; the popover has the exact size.
export const MAX_GLYPHS = 100;

const STEPS: { upTo: number; per: number; label: string }[] = [
  { upTo: 10, per: 1, label: '' },
  { upTo: 100, per: 10, label: 'x10' },
  { upTo: 1000, per: 100, label: 'x100' },
  { upTo: 10000, per: 1000, label: 'x1k' },
  { upTo: Infinity, per: 10000, label: 'x10k' },
];

// A negative or non-finite size (the layout state's field is signed) counts as no audience.
export function audienceScale(size: number): AudienceScale {
  const n = Number.isFinite(size) && size > 0 ? size : 0;
  if (n === 0) return { count: 0, label: '' };
  const step = STEPS.find((s) => n <= s.upTo)!;
  return { count: Math.ceil(n / step.per), label: step.label };
}

export function glyphCount(scale: AudienceScale): number {
  return Math.min(scale.count, MAX_GLYPHS);
}

// --- where the icons stand ---

// A glyph is GLYPH_PX square and overlaps the one before by a GLYPH_PX * 12 / 32; a row of
// ROW_GLYPHS of them at full size is the room the icons have, in width and in height, so that
// no audience makes the layout box (and the page's sticky top part) wider or taller than ten
// icons do. More icons are drawn smaller, on as many lines of that room as draws them largest.
export const GLYPH_PX = 32;
const STEP_SHARE = 20 / 32;
const ROW_GLYPHS = 10;
export const ICONS_WIDTH_PX = GLYPH_PX + (ROW_GLYPHS - 1) * GLYPH_PX * STEP_SHARE;

export interface GlyphLayout {
  /** The side of one glyph, in pixels. */
  size: number;
  /** Glyphs on one line (the last line may hold fewer). */
  perLine: number;
  lines: number;
  /** The room the glyphs take: `GLYPH_PX` high, and as wide as their longest line. */
  width: number;
}

const lineWidth = (size: number, perLine: number) => size + (perLine - 1) * size * STEP_SHARE;

export function glyphLayout(count: number): GlyphLayout {
  let best: GlyphLayout = { size: GLYPH_PX, perLine: count, lines: 1, width: lineWidth(GLYPH_PX, Math.max(count, 1)) };
  if (count <= ROW_GLYPHS) return best;
  best = { ...best, size: 0 };
  for (let lines = 1; lines <= ROW_GLYPHS; lines++) {
    const perLine = Math.ceil(count / lines);
    const size = Math.min(GLYPH_PX / lines, ICONS_WIDTH_PX / lineWidth(1, perLine));
    if (size > best.size) best = { size, perLine, lines, width: lineWidth(size, perLine) };
  }
  return best;
}

/** Where glyph `index` stands in the icons' room: its left and top edge in pixels. */
export function glyphPlace(layout: GlyphLayout, index: number): { left: number; top: number } {
  const line = Math.floor(index / layout.perLine);
  const top = (GLYPH_PX - layout.lines * layout.size) / 2 + line * layout.size;
  return { left: (index % layout.perLine) * layout.size * STEP_SHARE, top };
}

// --- icons coming and going ---

export const FADE_MS = 100;

/**
 * The glyphs drawn while the size changes: the first `count` shown, each one beyond it fading
 * out for FADE_MS after it went, and the faded zero glyph likewise. A glyph that comes back
 * while fading is the same glyph shown again, so however fast the size changes, no more than
 * MAX_GLYPHS glyphs (and the zero glyph) are ever drawn, and nothing piles up.
 */
export class FadingGlyphs {
  // For each drawn glyph: null while shown, else the moment it began to fade out.
  #fadingSince: (number | null)[] = [];
  #zeroFadingSince: number | null = null;
  #zeroDrawn = false;

  constructor(count = 0) {
    this.set(count, -Infinity);
  }

  /** The size now shows `count` glyphs (at most MAX_GLYPHS), from the moment `now`. */
  set(count: number, now: number): void {
    const shown = Math.max(0, Math.min(count, MAX_GLYPHS));
    for (let i = 0; i < shown; i++) this.#fadingSince[i] = null;
    for (let i = shown; i < this.#fadingSince.length; i++) this.#fadingSince[i] ??= now;
    if (shown === 0) {
      this.#zeroDrawn = true;
      this.#zeroFadingSince = null;
    } else if (this.#zeroDrawn) {
      this.#zeroFadingSince ??= now;
    }
    this.trim(now);
  }

  /** Drops what has faded out by `now`; answers when the next drawn glyph will have (or Infinity). */
  trim(now: number): number {
    const since = this.#fadingSince;
    while (since.length > 0 && since[since.length - 1] !== null && since[since.length - 1]! + FADE_MS <= now) since.pop();
    if (this.#zeroFadingSince !== null && this.#zeroFadingSince + FADE_MS <= now) {
      this.#zeroDrawn = false;
      this.#zeroFadingSince = null;
    }
    let next = this.#zeroFadingSince === null ? Infinity : this.#zeroFadingSince + FADE_MS;
    for (const at of since) if (at !== null) next = Math.min(next, at + FADE_MS);
    return next;
  }

  /** Each drawn glyph in order: true while shown, false while fading out. */
  glyphs(): boolean[] {
    return this.#fadingSince.map((at) => at === null);
  }

  /** The zero glyph: 'shown', 'fading' or 'none'. */
  zero(): 'shown' | 'fading' | 'none' {
    if (!this.#zeroDrawn) return 'none';
    return this.#zeroFadingSince === null ? 'shown' : 'fading';
  }
}

// The exact size in the web view's own number format, with digit grouping.
export function audienceSizeText(size: number, locale?: string): string {
  return new Intl.NumberFormat(locale, { useGrouping: true, maximumFractionDigits: 20 }).format(size);
}

// The request that asks the layout service to verify the audience size.
export const VERIFY_AUDIENCE_MESSAGE = JSON.stringify({ action: 'getLayoutStateVerifyAudience', data: {} });

// The page's verification request. Nothing waits for the service's answer: whatever it sends
// back arrives as ordinary session messages.
export async function requestAudienceVerification(
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>,
  log: (text: string) => void,
): Promise<void> {
  try {
    await invoke('ws_send_to_layout', { message: VERIFY_AUDIENCE_MESSAGE });
    log('Sent audience verification request');
  } catch (e) {
    console.error('Failed to send verification request:', e);
    log(`Verification error: ${errorText(e)}`);
  }
}
