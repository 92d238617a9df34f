// Time and timers as the projects see them. The page hands the browser's own; tests hand a
// clock they move by hand, so every timer rule can be checked without waiting.

export type TimerHandle = unknown;

export interface Clock {
  /** Wall-clock milliseconds since the Unix epoch: for the times that are shown or sent. */
  now(): number;
  /**
   * Whole milliseconds on a clock that only moves forward: for spacing and elapsed time, which a
   * step of the system clock (a time service correcting it at a venue) must not stretch or cut.
   */
  monotonic(): number;
  setTimeout(fn: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
  setInterval(fn: () => void, ms: number): TimerHandle;
  clearInterval(handle: TimerHandle): void;
}

/** A uniform random number in [0, 1). */
export type RandomSource = () => number;

export const systemClock: Clock = {
  now: () => Date.now(),
  // Whole milliseconds, as Date.now() gives, so times derived from it stay whole too.
  monotonic: () => Math.floor(performance.now()),
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (h) => globalThis.clearTimeout(h as ReturnType<typeof globalThis.setTimeout>),
  setInterval: (fn, ms) => globalThis.setInterval(fn, ms),
  clearInterval: (h) => globalThis.clearInterval(h as ReturnType<typeof globalThis.setInterval>),
};

export const systemRandom: RandomSource = () => Math.random();
