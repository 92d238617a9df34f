// The rules of the voting game's panel: how times, rates and counts read, and what its fields
// may hand to the game.

/** Minutes and seconds, the seconds rounded up: 29001 ms reads 0:30, 0 ms 0:00. */
export function timeText(ms: number): string {
  const s = Math.ceil(Math.max(0, ms) / 1000);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** Counts as JSON writes numbers: 3, 2.5. */
export function countText(n: number): string {
  return Number.isFinite(n) ? String(n) : JSON.stringify(n);
}

export function totalVotes(votes: ReadonlyMap<string, number>): number {
  let total = 0;
  for (const n of votes.values()) total += n;
  return total;
}

/** The "Votes per second" slider runs over 0..4, that is 0.1 to 1000 votes a second. */
export const rateFromPosition = (position: number) => 10 ** (position - 1);
export const positionFromRate = (rate: number) => Math.log10(rate) + 1;

/** Slow rates send one vote per tick; from 10 a second on, ticks are 100 ms apart. */
export function simulatorSettings(rate: number): { votesPerTick: number; intervalMs: number } {
  if (rate < 10) return { votesPerTick: 1, intervalMs: Math.round(1000 / rate) };
  return { votesPerTick: Math.round((rate * 100) / 1000), intervalMs: 100 };
}

export const MIN_PERIODIC_MS = 1000;
export const MAX_PERIODIC_MS = 30000;

/**
 * The periodic interval a field value may set: clamped to the field's range, and nothing for an
 * empty or invalid value, so a stray keystroke can never make the game post to the service
 * hundreds of times a second.
 */
export function periodicInterval(value: unknown): number | undefined {
  if (value === null || value === undefined || value === '') return undefined;
  const n = Number(value);
  if (!Number.isFinite(n)) return undefined;
  return Math.min(MAX_PERIODIC_MS, Math.max(MIN_PERIODIC_MS, n));
}

/** Two-digit hour, minute and second with hundredths, in the user's locale. */
export function pollTimeText(at: number | null, locale?: string): string {
  if (at === null) return '-';
  return new Date(at).toLocaleTimeString(locale, {
    hour: '2-digit',
    minute: '2-digit',
    second: '2-digit',
    fractionalSecondDigits: 2,
  });
}

/** Toggling a multiplier: pressing the one in force goes back to 1. */
export const toggledMultiplier = (current: number, pressed: number) => (current === pressed ? 1 : pressed);
